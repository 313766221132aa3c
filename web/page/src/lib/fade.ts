// The backdrop's cross-fade curve, the stylesheet's ease-in-out cubic-bezier(0.4, 0, 0.2, 1), and
// its division into equal steps of opacity. Progress runs from 0 (the fade starts) to 1 (it ends).

const X1 = 0.4;
const X2 = 0.2;

function bezier(u: number, p1: number, p2: number) {
  return 3 * u * (1 - u) * (1 - u) * p1 + 3 * u * u * (1 - u) * p2 + u * u * u;
}

// The curve's parameter where one coordinate reaches `target`; both are rising from 0 to 1.
function solve(target: number, p1: number, p2: number) {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const u = (lo + hi) / 2;
    if (bezier(u, p1, p2) < target) lo = u;
    else hi = u;
  }
  return (lo + hi) / 2;
}

/** The curve's opacity at `progress`. */
export function ease(progress: number): number {
  if (progress <= 0) return 0;
  if (progress >= 1) return 1;
  return bezier(solve(progress, X1, X2), 0, 1);
}

/** The progress at which the curve reaches `opacity`. */
export function easeInverse(opacity: number): number {
  if (opacity <= 0) return 0;
  if (opacity >= 1) return 1;
  return bezier(solve(opacity, 0, 1), X1, X2);
}

/** The step (0 to `steps`) that is nearest to the curve at `progress`; the last from the end on. */
export function fadeLevelAt(progress: number, steps: number): number {
  if (progress >= 1) return steps;
  return Math.min(steps, Math.max(0, Math.round(ease(progress) * steps)));
}

/** The progress from which the step `level` (1 to `steps`) is the nearest to the curve. */
export function fadeLevelStart(level: number, steps: number): number {
  return easeInverse((level - 0.5) / steps);
}
