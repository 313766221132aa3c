// Paints the four background pictures (procedural landscapes, 1920 x 1080) and stores them as
// lossy WebP under public/bg/ with Debian's cwebp. Deterministic: the same seeds give the same
// pictures. Run: node scripts/make-backgrounds.mjs [NAME...] (all four without names)
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const W = 1920;
const H = 1080;
const out = resolve(fileURLToPath(new URL("..", import.meta.url)), "public/bg");

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Smooth value noise in one and two dimensions, summed over octaves.
function noise1(seed) {
  const r = rng(seed);
  const table = Float64Array.from({ length: 1024 }, r);
  return (x) => {
    const i = Math.floor(x);
    const f = x - i;
    const s = f * f * (3 - 2 * f);
    return table[i & 1023] * (1 - s) + table[(i + 1) & 1023] * s;
  };
}
function noise2(seed) {
  const r = rng(seed);
  const table = Float64Array.from({ length: 256 * 256 }, r);
  const at = (x, y) => table[(y & 255) * 256 + (x & 255)];
  return (x, y) => {
    const xi = Math.floor(x);
    const yi = Math.floor(y);
    const fx = x - xi;
    const fy = y - yi;
    const sx = fx * fx * (3 - 2 * fx);
    const sy = fy * fy * (3 - 2 * fy);
    const top = at(xi, yi) * (1 - sx) + at(xi + 1, yi) * sx;
    const bottom = at(xi, yi + 1) * (1 - sx) + at(xi + 1, yi + 1) * sx;
    return top * (1 - sy) + bottom * sy;
  };
}
function fbm(n, octaves, lacunarity = 2, gain = 0.5) {
  return (...p) => {
    let sum = 0;
    let amp = 1;
    let freq = 1;
    let norm = 0;
    for (let o = 0; o < octaves; o++) {
      sum += amp * n(...p.map((v) => v * freq + o * 17.3));
      norm += amp;
      amp *= gain;
      freq *= lacunarity;
    }
    return sum / norm;
  };
}

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
function gradient(stops, t) {
  t = clamp(t);
  for (let i = 1; i < stops.length; i++) {
    if (t <= stops[i][0]) {
      const [t0, c0] = stops[i - 1];
      const [t1, c1] = stops[i];
      return mix(c0, c1, (t - t0) / (t1 - t0 || 1));
    }
  }
  return stops[stops.length - 1][1];
}

function paint(scene) {
  const px = new Float64Array(W * H * 3);
  const set = (x, y, c) => {
    const i = (y * W + x) * 3;
    px[i] = c[0];
    px[i + 1] = c[1];
    px[i + 2] = c[2];
  };
  const get = (x, y) => {
    const i = (y * W + x) * 3;
    return [px[i], px[i + 1], px[i + 2]];
  };
  const sky = scene.sky.map(([t, h]) => [t, hex(h)]);
  const clouds = fbm(noise2(scene.seed + 1), 5);
  const [sunX, sunY] = scene.sun;
  const sunColour = hex(scene.sunColour);
  const horizon = scene.horizon ?? 1;

  // Sky with a glow around the sun and soft bands of cloud.
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      let c = gradient(sky, y / (H * horizon));
      const d = Math.hypot(x - sunX, (y - sunY) * 1.3) / W;
      c = mix(c, sunColour, clamp(Math.exp(-d * 9) * scene.glow));
      const r = Math.hypot(x - sunX, y - sunY);
      if (r < scene.sunSize + 1) c = mix(c, [255, 250, 235], 0.9 * clamp(scene.sunSize + 1 - r));
      const band = clamp(1 - Math.abs(y / H - scene.cloudLevel) * 4);
      const cl = clamp((clouds(x / 380, y / 95) - 0.5) * 3.2) * band * scene.cloudiness;
      c = mix(c, mix(hex(scene.cloudColour), sunColour, clamp(0.6 - d * 2)), cl);
      set(x, y, c);
    }
  }
  if (scene.stars) {
    const r = rng(scene.seed + 7);
    for (let i = 0; i < scene.stars; i++) {
      const x = Math.floor(r() * W);
      const y = Math.floor(r() * H * 0.55);
      set(x, y, mix(get(x, y), [255, 255, 255], 0.35 + r() * 0.6));
    }
  }

  // Ridges from far to near; each fades towards the haze colour with distance.
  const haze = hex(scene.haze);
  scene.layers.forEach((layer, li) => {
    const n = fbm(noise1(scene.seed + 100 + li), layer.octaves ?? 6, 2, layer.rough ?? 0.5);
    const trees = layer.trees ? fbm(noise1(scene.seed + 300 + li), 3) : null;
    const colour = hex(layer.colour);
    const low = hex(layer.low ?? layer.colour);
    const tex = fbm(noise2(scene.seed + 200 + li), 4);
    for (let x = 0; x < W; x++) {
      let ridge = H * (layer.base - layer.amp * n(x / layer.scale + li * 31.7));
      if (trees) {
        // A saw-tooth of conifers along the ridge line.
        const step = layer.trees;
        const local = (x % step) / step;
        const height = step * (1.6 + 1.4 * trees(x / 90));
        ridge -= height * (1 - Math.abs(local - 0.5) * 2);
      }
      const top = Math.max(0, Math.floor(ridge));
      for (let y = top; y < H; y++) {
        const depth = clamp((y - ridge) / (H - ridge + 1));
        let c = mix(colour, low, depth);
        c = mix(c, haze, layer.haze * (1 - depth * 0.6));
        c = c.map((v) => v * (0.9 + 0.2 * tex(x / 60, y / 60)));
        // Snow on the peaks: above the layer's snow line, thinning out in streaks down the slopes.
        if (layer.snow) {
          const line = H * layer.snow + 90 * (tex(x / 30, y / 80) - 0.5);
          if (y < line) c = mix(c, [232, 238, 248], 0.8 * clamp((line - y) / 25));
        }
        if (y < ridge + 1) c = mix(get(x, y), c, ridge + 1 - y < 1 ? 1 - (ridge % 1) : 1);
        set(x, y, c);
      }
    }
  });

  // Water: the sky mirrored and darkened below the waterline, broken by ripples.
  if (scene.water) {
    const ripples = fbm(noise2(scene.seed + 500), 3);
    const line = Math.floor(H * scene.water);
    for (let y = line; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const dy = y - line;
        const wobble = Math.floor((ripples(x / 200, dy / 6) - 0.5) * 24 * (0.3 + dy / (H - line)));
        const src = clamp(line - dy - 1 + wobble, 0, line - 1);
        let c = mix(get(x, src), hex(scene.waterColour), 0.45 + 0.35 * (dy / (H - line)));
        const glitter = Math.exp(-Math.abs(x - sunX) / 70) * clamp((ripples(x / 30, dy / 2) - 0.55) * 6);
        c = mix(c, sunColour, glitter * 0.8);
        set(x, y, c);
      }
    }
  }

  // A vignette, and a little grain so that the lossy coder does not band the gradients.
  const grain = rng(scene.seed + 9);
  const bytes = Buffer.alloc(W * H * 3);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const v = 1 - 0.35 * Math.pow(Math.hypot((x - W / 2) / W, (y - H / 2) / H) * 1.4, 2);
      const g = (grain() - 0.5) * 5;
      const i = (y * W + x) * 3;
      for (let k = 0; k < 3; k++) bytes[i + k] = clamp(px[i + k] * v + g, 0, 255);
    }
  }
  return bytes;
}

const scenes = {
  "glimmerdale-meadows": {
    seed: 11,
    sky: [
      [0, "#4a86c8"],
      [0.55, "#9cc6e8"],
      [0.75, "#f3e3b8"],
      [1, "#f7d9a0"],
    ],
    sun: [1380, 300],
    sunColour: "#fff1c1",
    sunSize: 34,
    glow: 0.8,
    cloudColour: "#ffffff",
    cloudLevel: 0.28,
    cloudiness: 0.75,
    haze: "#cfe0ea",
    layers: [
      { base: 0.6, amp: 0.2, scale: 420, colour: "#8fa9c4", haze: 0.45, snow: 0.47 },
      { base: 0.68, amp: 0.12, scale: 300, colour: "#6d9a78", low: "#55835d", haze: 0.35 },
      { base: 0.76, amp: 0.1, scale: 260, colour: "#5d9a4c", low: "#41763a", haze: 0.18, trees: 9 },
      { base: 0.88, amp: 0.08, scale: 520, colour: "#6faa4a", low: "#3f6f2c", haze: 0.05 },
    ],
  },
  "glimmerdale-harbour": {
    seed: 23,
    sky: [
      [0, "#27204a"],
      [0.35, "#6b3f73"],
      [0.62, "#e0795a"],
      [0.72, "#f7b46a"],
    ],
    horizon: 1,
    sun: [760, 640],
    sunColour: "#ffbf6b",
    sunSize: 46,
    glow: 1.1,
    cloudColour: "#8a5a86",
    cloudLevel: 0.32,
    cloudiness: 0.85,
    haze: "#d9866a",
    water: 0.7,
    waterColour: "#1d2440",
    layers: [
      { base: 0.69, amp: 0.14, scale: 380, colour: "#7a4d6c", haze: 0.5 },
      { base: 0.705, amp: 0.06, scale: 200, colour: "#3a2a45", haze: 0.2, trees: 7 },
    ],
  },
  "glimmerdale-ridge": {
    seed: 37,
    sky: [
      [0, "#0f1c3a"],
      [0.5, "#3d5a8a"],
      [0.8, "#9fb4d0"],
      [1, "#c9d3e0"],
    ],
    sun: [420, 230],
    sunColour: "#dfe8ff",
    sunSize: 22,
    glow: 0.5,
    cloudColour: "#aab8d0",
    cloudLevel: 0.4,
    cloudiness: 0.5,
    haze: "#8ea3c2",
    stars: 900,
    layers: [
      {
        base: 0.5,
        amp: 0.32,
        scale: 360,
        colour: "#6f82a6",
        low: "#4c5d80",
        haze: 0.4,
        snow: 0.36,
        rough: 0.55,
      },
      {
        base: 0.66,
        amp: 0.22,
        scale: 280,
        colour: "#4b5a78",
        low: "#343f59",
        haze: 0.25,
        snow: 0.5,
        rough: 0.55,
      },
      { base: 0.82, amp: 0.12, scale: 240, colour: "#24304a", low: "#151c2c", haze: 0.12, trees: 8 },
    ],
  },
  "vennmarch-frontier": {
    seed: 53,
    sky: [
      [0, "#1f1430"],
      [0.35, "#5a2445"],
      [0.62, "#c2533a"],
      [0.8, "#f29a4a"],
    ],
    sun: [1500, 560],
    sunColour: "#ffa24d",
    sunSize: 40,
    glow: 1.3,
    cloudColour: "#4a2036",
    cloudLevel: 0.45,
    cloudiness: 0.9,
    haze: "#8a3a34",
    layers: [
      { base: 0.62, amp: 0.26, scale: 330, colour: "#6e3244", haze: 0.5, rough: 0.6 },
      { base: 0.72, amp: 0.16, scale: 260, colour: "#43202f", haze: 0.3, rough: 0.55 },
      { base: 0.82, amp: 0.1, scale: 200, colour: "#1d0f19", low: "#120910", haze: 0.12, trees: 10 },
      { base: 0.93, amp: 0.05, scale: 400, colour: "#0f080d", haze: 0.0 },
    ],
  },
};

const tmp = mkdtempSync(join(tmpdir(), "bg-"));
try {
  const wanted = process.argv.slice(2);
  for (const [name, scene] of Object.entries(scenes)) {
    if (wanted.length && !wanted.includes(name)) continue;
    const ppm = join(tmp, `${name}.ppm`);
    writeFileSync(ppm, Buffer.concat([Buffer.from(`P6\n${W} ${H}\n255\n`), paint(scene)]));
    execFileSync("cwebp", ["-quiet", "-q", "76", "-m", "6", ppm, "-o", join(out, `${name}.webp`)]);
    console.log(`${name}.webp`);
  }
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
