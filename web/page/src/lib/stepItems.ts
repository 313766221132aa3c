// A list of fixed steps with the value the file holds added in its place when it is none of
// them, so a hand-edited value (a render scale of 0.75) shows selected instead of blank.
export function stepsWithCurrent(steps: readonly number[], current: number, order: "asc" | "desc"): number[] {
  const all = [...new Set([...steps, current])];
  return all.sort((a, b) => (order === "asc" ? a - b : b - a));
}
