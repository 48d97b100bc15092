import { useQuery } from "@tanstack/react-query";
import { readPreviewText } from "../api/outside";

const twentyMinutes = 20 * 60 * 1000;

// The text of a text preview, with the file's original encoding and whether the gateway sent
// only its beginning. A failed read is shown, not retried: its status says why.
export function useTextContent(url: string | null | undefined) {
  return useQuery({
    queryKey: ["previewText", url ?? ""],
    queryFn: ({ signal }) => readPreviewText(url!, { signal }),
    enabled: Boolean(url),
    staleTime: twentyMinutes,
    retry: false,
  });
}
