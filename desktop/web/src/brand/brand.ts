export type BrandImage = "mark" | "logo";
export type BrandTone = "light" | "dark";

// The brand images live in "/brand/" of our origin, each in a light and a dark variant.
export function brandSource(image: BrandImage, tone: BrandTone): string {
  return tone === "dark" ? `/brand/${image}-dark.png` : `/brand/${image}.png`;
}
