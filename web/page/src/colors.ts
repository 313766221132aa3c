// The component kit's colour roles; the roles not named keep the kit's defaults.
export const COLOR_ROLES = { primary: "amber", secondary: "sky", neutral: "stone" } as const;
