/** One choice of a settings page among numbered items, with what a pick of it stores. */
export interface NumberRow {
  field: string;
  label: string;
  items: { value: number; label: string }[];
  value: number;
  pick: (v: number) => void;
}
