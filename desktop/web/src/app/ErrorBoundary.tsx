import { Component, type ReactNode } from "react";
import { reportError } from "../platform/reportError";

interface Props {
  // A new key clears a previous failure: another page gets its own chance.
  resetKey: string;
  fallback: ReactNode;
  children: ReactNode;
}

interface State {
  failed: boolean;
  key: string;
}

export class ErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey === state.key ? null : { failed: false, key: props.resetKey };
  }

  override componentDidCatch(error: unknown): void {
    reportError(error, "render");
  }

  override render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
