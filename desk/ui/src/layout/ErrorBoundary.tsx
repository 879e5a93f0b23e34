import { Component, type ReactNode } from "react";

interface Props {
  name: string;
  children: ReactNode;
  /** Called before the remount that "Try again" asks for. */
  onRetry?: () => void;
}

interface State {
  error: Error | null;
  attempt: number;
}

/** Contains a screen that throws: "<name> crashed", the error, and a way to remount it. */
export class ScreenErrorBoundary extends Component<Props, State> {
  state: State = { error: null, attempt: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown): void {
    console.warn(`[screen] ${this.props.name} crashed: ${error instanceof Error ? error.message : String(error)}`);
  }

  render(): ReactNode {
    const { error, attempt } = this.state;
    if (error) {
      return (
        <div className="screen-crash" role="alert">
          <h2>{this.props.name} crashed</h2>
          <p className="mono">
            {error.name}: {error.message}
          </p>
          <button
            type="button"
            onClick={() => {
              this.props.onRetry?.();
              this.setState({ error: null, attempt: attempt + 1 });
            }}
          >
            Try again
          </button>
        </div>
      );
    }
    return <div key={attempt} className="screen-slot">{this.props.children}</div>;
  }
}
