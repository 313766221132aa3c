// Pictures shown small (the game picker's thumbnails) are decoded from their bytes and kept only
// at the size they are shown: a 1920x1080 picture decoded for a 40-pixel box would hold 8 MiB.

const made = new Map<string, Promise<ImageBitmap>>();

/** The picture at `src` scaled to `height` pixels, its sides in proportion; made once per size. */
export function smallPicture(src: string, height: number): Promise<ImageBitmap> {
  const key = `${height} ${src}`;
  let picture = made.get(key);
  if (!picture) {
    picture = fetch(src)
      .then((r) => {
        if (!r.ok) throw new Error(`${src}: ${r.status}`);
        return r.blob();
      })
      .then((bytes) => createImageBitmap(bytes, { resizeHeight: height, resizeQuality: "high" }));
    made.set(key, picture);
    // A picture that could not be had is asked for again next time.
    picture.catch(() => made.delete(key));
  }
  return picture;
}

/** Draws `picture` over the whole of `canvas`, cropped to cover it and centred, as `object-fit:
 * cover` shows a picture. */
export function drawCovering(canvas: HTMLCanvasElement, picture: ImageBitmap): void {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const { width: w, height: h } = canvas;
  const fit = Math.max(w / picture.width, h / picture.height);
  const dw = picture.width * fit;
  const dh = picture.height * fit;
  ctx.imageSmoothingQuality = "high";
  ctx.clearRect(0, 0, w, h);
  ctx.drawImage(picture, (w - dw) / 2, (h - dh) / 2, dw, dh);
}
