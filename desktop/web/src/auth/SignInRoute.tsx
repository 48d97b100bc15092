import { useDriveApp } from "../platform/config";
import { loadDeviceInfo } from "../platform/device";
import { parsePathAndQuery } from "../routes/parse";
import type { Route } from "../routes/route";
import type { AfterSignIn } from "./signInRules";
import { SignInPage } from "./SignInPage";

export function routeAfterSignIn(target: AfterSignIn): Route {
  if (target.to === "invite") return { name: "invite" };
  if (target.to === "next") return parsePathAndQuery(target.path);
  return { name: "home" };
}

// The sign-in page as the route table places it: the platform record supplies the client, the
// session, the device record and the way on.
export function SignInRoute({ route }: { route: Route }) {
  const app = useDriveApp();
  return (
    <SignInPage
      api={app.api}
      bridge={app.session}
      device={async () => ({ ...(await loadDeviceInfo(app.device)) })}
      next={route.name === "signIn" ? route.next : undefined}
      hrefs={{ signUp: app.href({ name: "signUp" }), forgotPassword: app.href({ name: "forgotPassword" }) }}
      onSignedIn={(target) => app.navigate(routeAfterSignIn(target), { replace: true })}
    />
  );
}
