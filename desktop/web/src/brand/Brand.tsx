import { brandSource, type BrandImage, type BrandTone } from "./brand";

type BrandProps = {
  image: BrandImage;
  // "auto" places both variants and lets the theme's class on the root element hide one, so the
  // picture follows a theme change without a render.
  tone?: BrandTone | "auto";
  alt: string;
  className?: string;
};

export function Brand({ image, tone = "auto", alt, className }: BrandProps) {
  const classes = (variant: string) => ["brand", variant, className].filter(Boolean).join(" ");
  if (tone !== "auto") {
    return <img className={classes(`brand-${tone}`)} src={brandSource(image, tone)} alt={alt} />;
  }
  return (
    <>
      <img className={classes("brand-light")} src={brandSource(image, "light")} alt={alt} />
      <img className={classes("brand-dark")} src={brandSource(image, "dark")} alt="" aria-hidden="true" />
    </>
  );
}
