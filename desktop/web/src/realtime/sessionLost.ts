// A 401 that reaches a cached query has already got past the middleware's refresh: the session is
// gone, and the stream must not keep knocking with it until the shell is rebuilt.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { isDriveError } from "../api/driveError";

export function useSessionLost(): boolean {
  const queryClient = useQueryClient();
  const [lost, setLost] = useState(false);
  useEffect(() => {
    if (lost) return;
    const cache = queryClient.getQueryCache();
    const failed = () => cache.getAll().some((query) => isDriveError(query.state.error) && query.state.error.status === 401);
    if (failed()) {
      setLost(true);
      return;
    }
    return cache.subscribe((event) => {
      if (event.type === "updated" && event.action.type === "error" && isDriveError(event.action.error) && event.action.error.status === 401) {
        setLost(true);
      }
    });
  }, [queryClient, lost]);
  return lost;
}
