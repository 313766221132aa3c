// A list of fixed steps with the value the file holds added in its place when it is none of
// them, so a hand-edited value (a render scale of 0.75) shows selected instead of blank.
export function stepsWithCurrent(steps: readonly number[], current: number, order: "asc" | "desc"): number[] {
  const all = [...new Set([...steps, current])];
  return all.sort((a, b) => (order === "asc" ? a - b : b - a));
}

/** The items of a choice of `count` steps whose labels are the texts `prefix.0`, `prefix.1`, ... */
export function stepItems(
  t: (key: string) => string,
  prefix: string,
  count: number,
): { value: number; label: string }[] {
  return Array.from({ length: count }, (_, i) => ({ value: i, label: t(`${prefix}.${i}`) }));
}
