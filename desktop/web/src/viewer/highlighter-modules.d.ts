// The highlighter's package declares its full bundle and single languages, not the common set.
declare module "highlight.js/lib/common" {
  import highlighter from "highlight.js";
  export default highlighter;
}
