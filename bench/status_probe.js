// Waits in the page until its text includes READY, then, two animation frames later (painted),
// calls done() with the page's clock (epoch ms) and its start-up milestones. Run by the start-up
// benchmark in every program it measures; `done` and READY are supplied by the caller.
const check = () => !!document.body && document.body.innerText.includes(READY);
const milestones = () => {
  const out = {};
  const nav = performance.getEntriesByType("navigation")[0];
  if (nav) {
    out["document received"] = nav.responseEnd;
    out["DOM content loaded"] = nav.domContentLoadedEventEnd;
  }
  for (const m of performance.getEntriesByType("mark")) out[m.name] = m.startTime;
  for (const p of performance.getEntriesByType("paint")) out[p.name] = p.startTime;
  return out;
};
const stamp = (already) =>
  requestAnimationFrame(() =>
    requestAnimationFrame(() =>
      done({ at: performance.timeOrigin + performance.now(), origin: performance.timeOrigin, already,
             milestones: milestones() })));
if (check()) {
  stamp(true);
} else {
  const obs = new MutationObserver(() => {
    if (check()) {
      obs.disconnect();
      stamp(false);
    }
  });
  obs.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}
