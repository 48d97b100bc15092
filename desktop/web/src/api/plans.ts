import type { components } from "./schema.gen";

export type ServicePlan = components["schemas"]["Plan"];

export interface PlanDefinition {
  id: string;
  // Prices by currency, in minor units per seat and period, as the service gives them.
  prices: Record<string, unknown>;
  limits: Record<string, unknown>;
  features: Record<string, unknown>;
}

// The plans the client knows, shown until the service's catalogue arrives; the service's prices,
// limits and features are laid over them. A plan id the client does not know has no texts
// ("plans." + id) and is left out.
export const BUILT_IN_PLANS: readonly PlanDefinition[] = [
  { id: "free", prices: {}, limits: {}, features: {} },
  { id: "personal", prices: {}, limits: {}, features: {} },
  { id: "team", prices: {}, limits: {}, features: {} },
  { id: "business", prices: {}, limits: {}, features: {} },
];

function objectOrEmpty(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function mergePlans(servicePlans: readonly ServicePlan[] | undefined): PlanDefinition[] {
  const given = new Map<string, ServicePlan>();
  for (const plan of servicePlans ?? []) {
    if (typeof plan?.id === "string" && !given.has(plan.id)) given.set(plan.id, plan);
  }
  return BUILT_IN_PLANS.filter((plan) => given.size === 0 || given.has(plan.id)).map((builtIn) => {
    const service = given.get(builtIn.id);
    if (!service) return { ...builtIn };
    const prices = objectOrEmpty(service.prices);
    return {
      id: builtIn.id,
      prices: Object.keys(prices).length > 0 ? { ...prices } : { ...builtIn.prices },
      limits: { ...builtIn.limits, ...objectOrEmpty(service.limits) },
      features: { ...builtIn.features, ...objectOrEmpty(service.features) },
    };
  });
}
