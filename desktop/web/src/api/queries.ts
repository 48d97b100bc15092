import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { useRef } from "react";
import { useApi } from "./apiContext";
import { checkoutPollInterval, checkoutSettled, checkoutWaitExhausted, retryCheckout } from "./checkout";
import { expectData, member } from "./driveError";
import { mergePlans } from "./plans";
import { fileKeys, organizationKeys, planStateKey, type ChildrenFilters } from "./queryKeys";
import { readAncestors, readChildren, readTrash, type Namespace, type Organization } from "./reads";

// The drive and organization lists come as a page record ({items}) or, from services that
// answer the native client's shape, as the bare array; both read the same.
export function listItems<T>(body: unknown): T[] {
  const items = Array.isArray(body) ? body : member(body, "items");
  return Array.isArray(items) ? (items as T[]) : [];
}

export function useMe() {
  const api = useApi();
  return useQuery({
    queryKey: fileKeys.me(),
    queryFn: ({ signal }) => expectData(api.GET("/v1/me", { signal })),
    staleTime: 300_000,
  });
}

export function useNamespaces() {
  const api = useApi();
  return useQuery({
    queryKey: fileKeys.namespaces(),
    queryFn: async ({ signal }) => listItems<Namespace>(await expectData(api.GET("/v1/namespaces", { signal }))),
    staleTime: 30_000,
    refetchInterval: 30_000,
  });
}

// The previous listing stays on screen while another folder or filter loads.
export function useChildren(namespaceId: string | undefined, nodeId: string | undefined, filters: ChildrenFilters = {}) {
  const api = useApi();
  return useQuery({
    queryKey: fileKeys.children(namespaceId ?? "", nodeId ?? "", filters),
    queryFn: ({ signal }) => readChildren(api, namespaceId!, nodeId!, filters, signal),
    enabled: Boolean(namespaceId && nodeId),
    placeholderData: keepPreviousData,
  });
}

// Not run for the drive's root, which has no folders above it.
export function useAncestors(namespaceId: string | undefined, nodeId: string | undefined, rootNodeId: string | undefined) {
  const api = useApi();
  return useQuery({
    queryKey: fileKeys.ancestors(namespaceId ?? "", nodeId ?? ""),
    queryFn: ({ signal }) => readAncestors(api, namespaceId!, nodeId!, rootNodeId!, signal),
    enabled: Boolean(namespaceId && nodeId && rootNodeId && nodeId !== rootNodeId),
    staleTime: 60_000,
  });
}

export function useTrash(namespaceId: string | undefined) {
  const api = useApi();
  return useQuery({
    queryKey: fileKeys.trash(namespaceId ?? ""),
    queryFn: ({ signal }) => readTrash(api, namespaceId!, signal),
    enabled: Boolean(namespaceId),
  });
}

export function useOrganizations() {
  const api = useApi();
  return useQuery({
    queryKey: organizationKeys.all(),
    queryFn: async ({ signal }) => listItems<Organization>(await expectData(api.GET("/v1/organizations", { signal }))),
    staleTime: 60_000,
  });
}

// The built-in catalogue until the service's arrives.
export function usePlans() {
  const api = useApi();
  return useQuery({
    queryKey: organizationKeys.plans(),
    queryFn: async ({ signal }) => mergePlans((await expectData(api.GET("/v1/plans", { signal }))).items),
    staleTime: 3_600_000,
    placeholderData: () => mergePlans(undefined),
  });
}

// Not run while the organization demands second-factor enrolment: the service refuses it then.
export function useMyUsage(organizationId: string | undefined, enrolmentRequired = false) {
  const api = useApi();
  return useQuery({
    queryKey: organizationKeys.myUsage(organizationId ?? ""),
    queryFn: ({ signal }) =>
      expectData(api.GET("/v1/organizations/{organizationId}/usage/me", { params: { path: { organizationId: organizationId! } }, signal })),
    enabled: Boolean(organizationId) && !enrolmentRequired,
    staleTime: 30_000,
  });
}

export const USAGE_HISTORY_PERIODS = [30, 90, 365] as const;

export function useUsageHistory(organizationId: string | undefined, days: (typeof USAGE_HISTORY_PERIODS)[number]) {
  const api = useApi();
  return useQuery({
    queryKey: organizationKeys.usageHistory(organizationId ?? "", days),
    queryFn: ({ signal }) =>
      expectData(
        api.GET("/v1/organizations/{organizationId}/usage", { params: { path: { organizationId: organizationId! }, query: { days } }, signal }),
      ),
    enabled: Boolean(organizationId),
    staleTime: 300_000,
  });
}

export const BILLING_ROLES: ReadonlySet<string> = new Set(["owner", "admin", "billing"]);

export interface BillingSubject {
  id: string;
  role?: string | undefined;
  planId?: string | null;
  status?: string | null;
  seats?: number | null;
  trialEndsAt?: string | null;
}

export function useBilling(organization: BillingSubject | undefined) {
  const api = useApi();
  return useQuery({
    queryKey: organizationKeys.billing(organization?.id ?? "", organization ? planStateKey(organization) : ""),
    queryFn: ({ signal }) =>
      expectData(api.GET("/v1/organizations/{organizationId}/billing", { params: { path: { organizationId: organization!.id } }, signal })),
    enabled: Boolean(organization && BILLING_ROLES.has(organization.role ?? "")),
  });
}

export function useInvoices(organization: BillingSubject | undefined) {
  const api = useApi();
  return useQuery({
    queryKey: organizationKeys.invoices(organization?.id ?? "", organization ? planStateKey(organization) : ""),
    queryFn: async ({ signal }) =>
      (await expectData(api.GET("/v1/organizations/{organizationId}/invoices", { params: { path: { organizationId: organization!.id } }, signal }))).items,
    enabled: Boolean(organization && BILLING_ROLES.has(organization.role ?? "")),
  });
}

// Watches a purchase on its schedule; when it settles, cached previews are dropped and billing,
// invoices and the organization list are read again.
export function useCheckoutStatus(organizationId: string | undefined, checkoutId: string | undefined, now: () => number = Date.now) {
  const api = useApi();
  const queryClient = useQueryClient();
  const started = useRef<number | null>(null);
  const settledOnce = useRef(false);
  if (started.current === null) started.current = now();
  const elapsed = () => now() - started.current!;
  const query = useQuery({
    queryKey: organizationKeys.checkout(organizationId ?? "", checkoutId ?? ""),
    queryFn: async ({ signal }) => {
      const checkout = await expectData(
        api.GET("/v1/organizations/{organizationId}/checkout/{checkoutId}", {
          params: { path: { organizationId: organizationId!, checkoutId: checkoutId! } },
          signal,
        }),
      );
      if (checkoutSettled(checkout.status) && !settledOnce.current) {
        settledOnce.current = true;
        queryClient.removeQueries({ queryKey: organizationKeys.previews(organizationId!) });
        void queryClient.invalidateQueries({ queryKey: organizationKeys.billing(organizationId!) });
        void queryClient.invalidateQueries({ queryKey: organizationKeys.invoices(organizationId!) });
        void queryClient.invalidateQueries({ queryKey: organizationKeys.all(), exact: true });
      }
      return checkout;
    },
    enabled: Boolean(organizationId && checkoutId),
    retry: retryCheckout,
    refetchInterval: (current) => checkoutPollInterval(elapsed(), current.state.data?.status, current.state.status === "error"),
  });
  return { ...query, waitExhausted: checkoutWaitExhausted(elapsed()) && !checkoutSettled(query.data?.status) };
}

export function useSubscriptionPreview(organizationId: string | undefined, body: Record<string, unknown> | undefined) {
  const api = useApi();
  return useQuery({
    queryKey: organizationKeys.preview(organizationId ?? "", body),
    queryFn: ({ signal }) =>
      expectData(
        api.POST("/v1/organizations/{organizationId}/subscription/preview", {
          params: { path: { organizationId: organizationId! } },
          body: body!,
          signal,
        }),
      ),
    enabled: Boolean(organizationId && body),
    staleTime: 30_000,
    retry: false,
  });
}
