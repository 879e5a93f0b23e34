// The Dashboard's "Disconnect all" after its first click: the count of what
// would close (a dry run again on each option change), the options, the
// confirmation, and the force-close with Lockdown first when asked for.

import { useRef, useState } from "react";
import { errorText, isNotAvailable } from "../../lib/errors";
import { call, type CloseArgs, type ReplyOf } from "../../shell/commands";
import { notify } from "../../store/toasts";

const rpcFailed = (command: string, err: unknown) => console.warn(`[rpc] ${command} failed: ${errorText(err)}`);

type Summary = ReplyOf<"close_all_connections">;

async function closeAll(args: CloseArgs): Promise<Summary> {
  try {
    return await call("close_all_connections", args);
  } catch (err) {
    rpcFailed("close_all_connections", err);
    if (isNotAvailable(err)) missing = true;
    return { eligible: 0, closed: 0, failed: 0, apps: 0, denied: 0, dry_run: args.dry_run, supported: false };
  }
}

// Set once the shell answers that this build has no force-close: the card then says so instead of counting zero.
let missing = false;

/** The dry run's count with the default options, the preview's start. */
export const previewAll = (): Promise<Summary> => closeAll({ include_remote_admin: false, include_vpn: false, dry_run: true });

export type DisconnectPreview = Summary;
export const forceCloseMissing = (): boolean => missing;

export default function DisconnectFlow({ first, onClose, onMissing }: { first: Summary; onClose(): void; onMissing(): void }) {
  const [preview, setPreview] = useState<Summary>(first);
  const [opts, setOpts] = useState({ lockdown: true, remoteAdmin: false, vpn: false });
  const [asking, setAsking] = useState(false);
  const seq = useRef(0);
  const count = async (o: typeof opts) => {
    const mine = ++seq.current;
    const s = await closeAll({ include_remote_admin: o.remoteAdmin, include_vpn: o.vpn, dry_run: true });
    if (missing) onMissing();
    else if (mine === seq.current) setPreview(s);
  };
  const change = (p: Partial<typeof opts>) => {
    const next = { ...opts, ...p };
    setOpts(next);
    void count(next);
  };
  const run = async () => {
    setAsking(false);
    if (opts.lockdown) {
      try {
        await call("set_lockdown", { enabled: true });
      } catch (err) {
        rpcFailed("set_lockdown", err);
        notify({ intent: "error", title: "Lockdown could not be set", description: errorText(err) });
        return;
      }
    }
    const r = await closeAll({ include_remote_admin: opts.remoteAdmin, include_vpn: opts.vpn, dry_run: false });
    onClose();
    if ((r.denied ?? 0) > 0) {
      notify({ intent: "warn", title: "Force-close needs administrator", description: `Closed ${r.closed ?? 0} of ${r.eligible ?? 0}. Run Quarnel elevated to sever every connection.` });
    } else {
      notify({ intent: "success", title: `Disconnected ${r.closed ?? 0} connection(s)` });
    }
  };
  return (
    <div data-testid="disconnect-preview">
      <p data-testid="disconnect-count">
        This will force-close {preview.eligible ?? 0} TCP connection(s) across {preview.apps ?? 0} app(s).
      </p>
      {(preview.ipv6_unclosable ?? 0) + (preview.ipv6_armed ?? 0) > 0 && (
        <p className="muted">
          {(preview.ipv6_unclosable ?? 0) + (preview.ipv6_armed ?? 0)} IPv6 connection(s) are reset on their next packet instead.
        </p>
      )}
      {(preview.skipped_remote_admin ?? 0) > 0 && <p className="muted">{preview.skipped_remote_admin} remote-admin session(s) spared.</p>}
      {(preview.skipped_vpn ?? 0) > 0 && <p className="muted">{preview.skipped_vpn} VPN tunnel connection(s) spared.</p>}
      <label>
        <input type="checkbox" checked={opts.lockdown} onChange={(e) => change({ lockdown: e.target.checked })} /> Also enable Lockdown (block new
        outbound so it can't re-establish)
      </label>
      <label>
        <input type="checkbox" checked={opts.remoteAdmin} onChange={(e) => change({ remoteAdmin: e.target.checked })} /> Include remote-admin
        (RDP/SSH) sessions — may drop your own session
      </label>
      <label>
        <input type="checkbox" checked={opts.vpn} onChange={(e) => change({ vpn: e.target.checked })} /> Include VPN tunnels — may drop your VPN and
        briefly expose traffic until it reconnects
      </label>
      {asking ? (
        <div role="alertdialog" aria-label="Confirm force-close" data-testid="disconnect-confirm">
          <p>
            <strong>Force-close {preview.eligible ?? 0} TCP connection(s)?</strong>
          </p>
          <button type="button" className="danger" onClick={() => void run()}>
            Disconnect {preview.eligible ?? 0}
          </button>
          <button type="button" className="ghost" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </div>
      ) : (
        <>
          <button type="button" className="danger" disabled={(preview.eligible ?? 0) === 0} onClick={() => setAsking(true)}>
            Disconnect {preview.eligible ?? 0}
          </button>
          <button type="button" className="ghost" onClick={onClose}>
            Cancel
          </button>
        </>
      )}
    </div>
  );
}
