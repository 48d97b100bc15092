// @vitest-environment jsdom
import { QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, test } from "vitest";
import { DriveError } from "../api/driveError";
import { createQueryClient } from "../api/queryClient";
import { useSessionLost } from "./sessionLost";

describe("useSessionLost", () => {
  test("stays false through other failures, turns true at a 401 and stays so", async () => {
    const queryClient = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>;
    const { result } = renderHook(() => useSessionLost(), { wrapper });
    const fail = (key: string, error: Error) =>
      act(() => queryClient.fetchQuery({ queryKey: [key], queryFn: () => Promise.reject(error), retry: false }).catch(() => undefined));
    await fail("forbidden", new DriveError("errors.forbidden", { status: 403 }));
    await fail("plain", new Error("broken"));
    expect(result.current).toBe(false);
    await fail("gone", new DriveError("errors.generic", { status: 401 }));
    await waitFor(() => expect(result.current).toBe(true));
    queryClient.clear();
    expect(result.current).toBe(true);
  });
});
