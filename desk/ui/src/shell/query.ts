// Polling and caching of command replies, one way for the whole page. A read
// is a query keyed by what it asks; it polls at its interval, refreshes when
// one of the named shell events arrives, and never has two calls in flight:
// an interval tick or an event during a running call joins that call, and an
// event that arrived while it ran asks once more after it settles (the
// running call may have started before the change the event announces).
//
// Screens use `useCommand` (or `usePoll` for a read made of several
// commands); code outside React (the live mount) uses `watch` with the same
// options, so both behave alike.

import {
  QueryClient,
  QueryObserver,
  useQuery,
  type QueryKey,
  type UseQueryResult,
} from "@tanstack/react-query";
import { useEffect } from "react";
import { isNotAvailable } from "../lib/errors";
import { subscribe } from "./bridge";
import { call, type ArgsOf, type CommandName, type ReplyOf } from "./commands";
import type { ShellEvent } from "./events";

export interface PollSpec<T> {
  key: QueryKey;
  read: () => Promise<T>;
  /** Poll interval in milliseconds; none reads once (and on the events). */
  every?: number;
  /** Shell events after which the read is made again. */
  refreshOn?: readonly ShellEvent[];
  enabled?: boolean;
}

export function makeQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        // A failing read leaves the previous value in place; the next tick tries again.
        retry: false,
        // The bridge is not the network: the browser's online state says nothing about it.
        networkMode: "always",
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        refetchIntervalInBackground: true,
        // Replies are only as fresh as their interval says; a remount shows the cache, then reads.
        staleTime: 0,
        gcTime: 5 * 60_000,
      },
    },
  });
}

/** The page's one query client. */
export const queryClient = makeQueryClient();

function observerOptions<T>(spec: PollSpec<T>) {
  return {
    queryKey: spec.key,
    queryFn: () => spec.read(),
    // A command this build does not carry is asked once, not polled.
    refetchInterval: (q: { state: { error: unknown } }) =>
      q.state.error !== null && isNotAvailable(q.state.error) ? false : (spec.every ?? false),
    refetchOnMount: (q: { state: { error: unknown } }) => !(q.state.error !== null && isNotAvailable(q.state.error)),
    enabled: spec.enabled ?? true,
  } as const;
}

const again = new WeakMap<QueryClient, Set<string>>();

/**
 * Reads a query again because the shell announced a change. A call in flight
 * is never cancelled or doubled; one more read follows it instead.
 */
export async function refresh(client: QueryClient, key: QueryKey): Promise<void> {
  const query = client.getQueryCache().find({ queryKey: key, exact: true });
  if (!query || query.getObserversCount() === 0) return;
  if (query.state.error !== null && isNotAvailable(query.state.error)) return;
  const filters = { queryKey: key, exact: true } as const;
  if (query.state.fetchStatus !== "fetching") {
    await client.refetchQueries(filters, { cancelRefetch: false, throwOnError: false });
    return;
  }
  let pending = again.get(client);
  if (!pending) again.set(client, (pending = new Set()));
  if (pending.has(query.queryHash)) return;
  pending.add(query.queryHash);
  try {
    await client.refetchQueries(filters, { cancelRefetch: false, throwOnError: false });
  } finally {
    pending.delete(query.queryHash);
  }
  await client.refetchQueries(filters, { cancelRefetch: false, throwOnError: false });
}

function refreshOnEvents(client: QueryClient, key: QueryKey, events: readonly ShellEvent[] | undefined): () => void {
  const releases = (events ?? []).map((ev) => subscribe(ev, () => void refresh(client, key)));
  return () => releases.forEach((r) => r());
}

/**
 * Outside React: polls per `spec` and calls `onData` with each fresh reply and
 * `onError` with each failed read. Returns the function that stops it.
 */
export function watch<T>(
  client: QueryClient,
  spec: PollSpec<T>,
  onData: (data: T) => void,
  onError: (err: Error) => void = () => {},
): () => void {
  const observer = new QueryObserver<T, Error>(client, observerOptions(spec));
  // Counted, not timed: two replies within one millisecond are two replies.
  let dataSeen = 0;
  let errorSeen = 0;
  const stop = observer.subscribe((r) => {
    const { dataUpdateCount, errorUpdateCount } = observer.getCurrentQuery().state;
    if (r.status === "success" && dataUpdateCount !== dataSeen) {
      dataSeen = dataUpdateCount;
      onData(r.data);
    }
    if (r.error && errorUpdateCount !== errorSeen) {
      errorSeen = errorUpdateCount;
      onError(r.error);
    }
  });
  const release = refreshOnEvents(client, spec.key, spec.refreshOn);
  return () => {
    release();
    stop();
  };
}

/** In a component: the query behind `spec`, polled and refreshed on its events. */
export function usePoll<T>(spec: PollSpec<T>): UseQueryResult<T, Error> {
  const result = useQuery<T, Error>(observerOptions(spec), queryClient);
  const events = (spec.refreshOn ?? []).join("\n");
  const keyHash = JSON.stringify(spec.key);
  useEffect(
    () => refreshOnEvents(queryClient, spec.key, events ? (events.split("\n") as ShellEvent[]) : []),
    // The key and events by value: a new array each render must not resubscribe.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keyHash, events],
  );
  return result;
}

export const commandKey = (name: CommandName, args?: unknown): QueryKey =>
  args === undefined ? ["command", name] : ["command", name, args];

/** In a component: one command of the table, its reply checked, polled per `opts`. */
export function useCommand<N extends CommandName>(
  name: N,
  args: ArgsOf<N>,
  opts: Omit<PollSpec<ReplyOf<N>>, "key" | "read"> = {},
): UseQueryResult<ReplyOf<N>, Error> {
  return usePoll<ReplyOf<N>>({
    ...opts,
    key: commandKey(name, args),
    read: () => (call as (n: N, a?: unknown) => Promise<ReplyOf<N>>)(name, args),
  });
}
