import { QueryClient } from "@tanstack/react-query";

// One retry of a failed query, and no refetch when the window regains focus: the desktop window
// gains focus often, and the change feed keeps the cache current.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: 1, refetchOnWindowFocus: false },
    },
  });
}
