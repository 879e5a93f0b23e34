import { Component, createElement, Fragment, lazy, type ComponentProps, type ComponentType, type ReactNode } from "react";

interface Props {
  name: string;
  /** What it contains; a function is asked again at each remount. */
  children: ReactNode | (() => ReactNode);
  /** Called before the remount that "Try again" asks for. */
  onRetry?: () => void;
  /** A part of the page rather than a screen: drawn as it is, with no slot of its own. */
  part?: boolean;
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
    const { children, part } = this.props;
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
    const drawn = typeof children === "function" ? children() : children;
    // Always a fiber of its own below the boundary: a lazy part's failure is
    // raised while its parent's children are matched, which a boundary
    // cannot catch for itself.
    return part ? <Fragment key={attempt}>{drawn}</Fragment> : <div key={attempt} className="screen-slot">{drawn}</div>;
  }
}

/**
 * A part of the page fetched on first use, inside its own boundary. A part
 * that fails (its file did not arrive: the program is gone or restarting)
 * says so in its place with "Try again", which fetches it anew (a lazy
 * component keeps a failed load for good); the rest of the page stays.
 */
// Any component, as React's own lazy() takes it.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function lazyPart<T extends ComponentType<any>>(name: string, load: () => Promise<{ default: T }>): ComponentType<ComponentProps<T>> {
  let part = lazy(load);
  return (props: ComponentProps<T>) => (
    <ScreenErrorBoundary name={name} part onRetry={() => (part = lazy(load))}>
      {() => createElement(part as ComponentType<ComponentProps<T>>, props)}
    </ScreenErrorBoundary>
  );
}
