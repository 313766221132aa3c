/** Folder equality as the page understands it: separators and letter case do not count. */
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) =>
    p
      .split(/[\\/]/)
      .filter((piece) => piece !== "")
      .join("/")
      .toLowerCase();
  return norm(a) === norm(b);
}
