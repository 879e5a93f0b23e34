// A stand-in for the desktop program's script bridge, installed before any
// page script runs. It answers the frame's commands with fixed records, keeps
// every call, and lets a test push events.

export function installMockBridge(options) {
  const opts = options ?? {};
  const calls = [];
  const answers = {
    get_status: {
      engine_running: true, rules_count: 3, data_source: "engine", pipe_connected: false,
      pipe_frames: 0, pipe_dropped: 0, last_heartbeat_ms: Date.now(),
    },
    get_engine_stats: {
      packets_total: 0, flows_active: 0, blocklist_entries: 0, blocked_total: 0, allowed_total: 0,
      dns_proxy_ok: true, capture_mode: "full", deep_inspection_degraded: false,
    },
    get_rules: [],
    get_rule_hits: {},
    get_startup_warnings: opts.startupWarnings ?? [],
    get_geo_table: [],
    get_detection_rules: [],
    get_windivert_status: { dll_found_at: "", dll_loadable: false, driver_service: "n/a", process_is_admin: true },
    set_app_zoom: null,
    get_intel_stats: { entry_count: 0, last_updated: null },
    get_ioc_feeds: [],
    "plugin:deep-link|get_current": opts.startupLinks ?? null,
    add_rule: null,
    delete_rule: null,
    // Records the answer; "action" says whether the held flow is released or kept dropped.
    resolve_held_flow: null,
    surface_window: null,
    set_prompt_mode: { interactive: true, applied_in_process: true, propagated_to_daemon: false },
    get_signature_info: null,
    resolve_pid_path: null,
    append_user_blocklist: null,
    remove_user_blocklist: null,
    close_app_connections: {
      eligible: 2, closed: 2, failed: 0, apps: 1, skipped_loopback: 0, skipped_self: 0, skipped_remote_admin: 0,
      skipped_vpn: 0, ipv6_unclosable: 0, ipv6_armed: 0, denied: 0, dry_run: false, supported: true,
    },
    get_recent_logs: [],
    set_rule_active: null,
    reorder_rules: null,
    import_rules_from_file: { path: null, contents: null },
    export_rules_to_file: { path: "C:\\Users\\op\\Documents\\rules.qrules" },
    get_app_profiles: [],
    set_app_profiles: null,
    get_wfp_enforcer_status: { active: true, app_count: 0, blocked_paths: [], filter_count: 0, capabilities: [], last_error: null },
    get_engine_settings: { deep_inspection_enabled: true, dns_doh_servers: [], dns_dot_servers: [], dns_doq_servers: [], persistent_blocks_enabled: true },
    siem_get_config: null,
    siem_get_stats: null,
    siem_set_config: null,
    siem_test_connection: null,
    webhooks_get_config: null,
    webhooks_get_stats: null,
    webhooks_set_config: null,
    webhooks_test_connection: null,
    get_active_profile_id: "builtin-balanced",
    set_active_profile_id: null,
    apply_profile: 0,
    current_network_name: null,
    get_network_identity: { available: false, name: "", category: "unknown", trusted: false, connected_to_internet: false },
    // The Dashboard's status commands.
    get_rust_diagnostics: { crash_reports: opts.crashReports ?? [], log_tail: [], elevated: true },
    get_listening_sockets: [
      { local_addr: "0.0.0.0", local_port: 3389, protocol: "TCP", pid: 1200, process_path: "C:\\Windows\\System32\\svchost.exe" },
      { local_addr: "127.0.0.1", local_port: 11434, protocol: "TCP", pid: 3100, process_path: "C:\\tools\\ollama.exe" },
      { local_addr: "192.168.1.20", local_port: 8080, protocol: "TCP", pid: 3200, process_path: "C:\\tools\\dev.exe" },
    ],
    get_canary_status: { enabled: false, rows: [] },
    arm_canaries: { enabled: true, rows: [{ port: 2222, armed: true, touches: 0, last_touch_ms: null, last_peer: null }] },
    disarm_canaries: { enabled: false, rows: [] },
    get_ra_monitor_status: { available: false },
    rebaseline_ra_monitor: { available: false },
    set_lockdown: { enabled: true, engine_active: true, rule_count: 3, since_ms: 1 },
    get_retention_status: {
      total_bytes: 0, sealed_days: 0, events_today: 12, oldest_date: "", newest_date: "", last_write_error: null,
      max_days: 90, max_bytes: 2_147_483_648, events_dropped: 0,
    },
    get_blocklist_categories: [{ id: "ads", label: "Ads", enabled: true, domain_count: 10, last_refresh_ms: 0 }],
    // The Settings screen's reads and writes.
    get_capture_stats: { data_source: "none", active: false, packets_captured: 0, packets_dropped: 0, last_error: null },
    get_etw_status: { active: false, dns_events_total: 0, last_event_ms: 0, last_error: null, udp_kernel_net_pending: false, udp_events_total: 0 },
    get_engine_log_tail: [{ ts_ms: 1_700_000_000_000, level: "INFO", target: "setup", message: "engine started" }],
    get_engine_log_tail_counts: [1, 0, 0],
    get_pqc_status: {
      available: true, provider: "quarnel-pq", self_test_passed: true, self_test_passed_count: 1, self_test_failed_count: 0, self_test_elapsed_us: 1500,
      self_test_outcomes: [{ name: "ML-KEM-768", passed: true, elapsed_us: 900, detail: "" }], kem_suite: "ML-KEM-768", policy_signing: "ML-DSA-65",
      cert_signing: "unavailable", rule_store_signature: "verified", rule_store_signed_at: 0, settings_store_signature: "unsigned",
      signing_key_b64: "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODk=",
    },
    get_pinned_data_source: "auto",
    set_pinned_data_source: null,
    get_autostart: true,
    set_autostart: null,
    get_mcp_server_status: { enabled: true, running: true, port: 47123, endpoint: "http://127.0.0.1:47123/mcp", token: "tok-SECRET-123", requests_total: 4, unauthorized_total: 1 },
    set_mcp_server_enabled: { enabled: false, running: false, port: 47123, endpoint: "http://127.0.0.1:47123/mcp", token: "tok-SECRET-123", requests_total: 4, unauthorized_total: 1 },
    regenerate_mcp_token: { enabled: true, running: true, port: 47123, endpoint: "http://127.0.0.1:47123/mcp", token: "tok-NEW-456", requests_total: 4, unauthorized_total: 1 },
    get_threat_intel_enabled: true,
    set_threat_intel_enabled: null,
    get_dns_pin_consent: "allow",
    get_coexistence_status: opts.coexistence ?? { mode: "standalone", detected: [], last_checked_ms: 0, advised_action: "Quarnel is the only firewall.", windows_firewall: null },
    get_zephran_bridge_status: { connected: false, last_check_ms: 0, last_error: null, consecutive_failures: 0, poller_active: false, decision_subscription_pending: true },
    engine_restart: "engine restarted: reloaded 3 rules",
    engine_reload_rules: "reloaded 3 rules from disk",
    engine_clear_cache: { dns_evicted: 5, geoip_evicted: 0, intel_evicted: 0 },
    set_dns_provider: null,
    set_log_level: null,
    set_rule_conflict_policy: null,
    set_persistent_blocks: null,
    set_deep_inspection: null,
    set_capture_handling: null,
    reset_engine_settings: null,
    get_blocklist_sources: { enabled: true, primary_url: "https://lists.example/hosts.txt", extra_urls: [], last_refresh_ms: 0, entry_count: 0, categories: [] },
    get_blocklist_stats: { enabled: true, entry_count: 0, last_refresh_ms: 0 },
    refresh_blocklist: { enabled: true, entry_count: 1234, last_refresh_ms: 1 },
    set_blocklist_sources: null,
    set_blocklist_category: null,
    refresh_blocklist_categories: null,
    get_geoip_status: { active_source: "fallback", data_dir: "" },
    install_geoip_mmdb: null,
    purge_logs_older_than: null,
    get_bypass_prevention: { enabled: true, blocked_total: 0, top_offenders: [], allowlist: [], enforcement_active: false },
    get_lockdown_status: { enabled: false, engine_active: true, rule_count: 0, since_ms: 0 },
    // The guidance surfaces: no update offered.
    check_update: null,
    install_verified_update: null,
    "plugin:process|restart": null,
    export_diagnostics_to_file: { path: "C:\\Users\\op\\Documents\\quarnel-diagnostics.json", contents: null },
    open_third_party_licenses: null,
  };
  // Answers computed from the call; a test's own answer for the command replaces them.
  const computed = {
    // The caps and the DNS consent are kept like the shell keeps them: the read
    // answers what was set (the caps clamped as the shell clamps them).
    set_retention_caps({ args }) {
      const max_days = args.days === 0 ? 1 : Math.min(args.days, 365);
      const max_bytes = Math.min(Math.max(args.bytes, 268_435_456), 17_179_869_184);
      answers.get_retention_status = { ...answers.get_retention_status, max_days, max_bytes };
      return null;
    },
    set_dns_pin_consent({ args }) {
      answers.get_dns_pin_consent = args.allow ? "allow" : "decline";
      return answers.get_dns_pin_consent;
    },
    set_bypass_prevention({ args }) {
      answers.get_bypass_prevention = { ...answers.get_bypass_prevention, enabled: args.enabled };
      return answers.get_bypass_prevention;
    },
    // The allow-list as the shell stores it: trimmed, lower-cased, sorted, once each.
    set_bypass_allowlist({ args }) {
      const stored = [...new Set(args.processes.map((p) => p.trim().toLowerCase()))].sort();
      answers.get_bypass_prevention = { ...answers.get_bypass_prevention, allowlist: stored };
      return stored;
    },
    // The machine's TCP connections as `close_all_connections` counts them: five
    // ordinary ones in three apps, one RDP session and two through a VPN client.
    close_all_connections(payload) {
      const a = payload.args;
      const eligible = 5 + (a.include_remote_admin ? 1 : 0) + (a.include_vpn ? 2 : 0);
      const apps = 3 + (a.include_remote_admin ? 1 : 0) + (a.include_vpn ? 1 : 0);
      return {
        eligible, closed: a.dry_run ? 0 : eligible, failed: 0, apps, skipped_loopback: 0, skipped_self: 0,
        skipped_remote_admin: a.include_remote_admin ? 0 : 1, skipped_vpn: a.include_vpn ? 0 : 2, ipv6_unclosable: 0,
        ipv6_armed: 0, denied: 0, dry_run: a.dry_run, supported: true,
      };
    },
  };
  // A test replaces any answer (a malformed one, a degraded engine, …).
  Object.assign(answers, opts.answers ?? {});
  // Commands that reject with the given text (the shell refusing).
  const failures = new Map(Object.entries(opts.fail ?? {}));
  const listeners = new Map();
  const emit = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h(payload);
  };
  // With `statefulRules` the rule commands change what `get_rules` answers and
  // announce "rules-changed", the way the shell does.
  const ruleWrites = {
    add_rule: ({ args }) => {
      answers.get_rules = [...answers.get_rules.filter((r) => r.id !== args.rule.id), args.rule].sort((a, b) => a.priority - b.priority);
    },
    delete_rule: ({ args }) => {
      answers.get_rules = answers.get_rules.filter((r) => r.id !== args.rule_id);
    },
    set_rule_active: ({ args }) => {
      answers.get_rules = answers.get_rules.map((r) => (r.id === args.rule_id ? { ...r, active: args.active } : r));
    },
    apply_profile: ({ args }) => {
      answers.get_rules = args.rules;
      answers.apply_profile = args.rules.length;
    },
    reorder_rules: ({ args }) => {
      const named = args.rule_ids.map((id) => answers.get_rules.find((r) => r.id === id)).filter(Boolean);
      const rest = answers.get_rules.filter((r) => !args.rule_ids.includes(r.id));
      answers.get_rules = [...named, ...rest].map((r, i) => ({ ...r, priority: (i + 1) * 10 }));
    },
  };
  // With `statefulConfig` a SIEM or webhook configuration that was set is what
  // the matching read answers for that id, announced like the shell does.
  const configs = new Map();
  const configWrites = {
    siem_set_config: ["siem_get_config", "siem-config-changed"],
    webhooks_set_config: ["webhooks_get_config", "webhooks-config-changed"],
  };
  // Commands named in `hold` answer only when the test releases them (a long download, say).
  const held = new Map();
  const holding = new Set(opts.hold ?? []);
  window.__QUARNEL_SHELL__ = {
    invoke(command, payload) {
      calls.push(payload === undefined ? [command] : [command, JSON.parse(JSON.stringify(payload))]);
      if (holding.has(command)) return new Promise((resolve, reject) => held.set(command, { resolve, reject }));
      if (failures.has(command)) return Promise.reject(failures.get(command));
      // Lockdown is kept like the shell keeps it: the status follows the switch, announced.
      if (command === "set_lockdown" && !(opts.answers && "get_lockdown_status" in opts.answers)) {
        answers.get_lockdown_status = { ...answers.get_lockdown_status, enabled: payload.args.enabled, since_ms: payload.args.enabled ? Date.now() : 0 };
        setTimeout(() => emit("lockdown-changed", null), 0);
      }
      if (opts.statefulRules && ruleWrites[command]) {
        ruleWrites[command](JSON.parse(JSON.stringify(payload)));
        setTimeout(() => emit("rules-changed", null), 0);
      }
      if (opts.statefulConfig && configWrites[command]) {
        const [read, event] = configWrites[command];
        configs.set(`${read}|${payload.args.id}`, JSON.parse(JSON.stringify(payload.args.config)));
        setTimeout(() => emit(event, payload.args.id), 0);
      }
      if (computed[command] && !(opts.answers && command in opts.answers)) return Promise.resolve(computed[command](payload));
      const byId = payload?.args?.id !== undefined && configs.get(`${command}|${payload.args.id}`);
      if (byId) return Promise.resolve(JSON.parse(JSON.stringify(byId)));
      if (Object.prototype.hasOwnProperty.call(answers, command)) {
        return Promise.resolve(JSON.parse(JSON.stringify(answers[command])));
      }
      return Promise.reject(`unknown command: ${command}`);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
  window.__mock = {
    calls,
    emit,
    /** Makes a command reject with `text` from now on; null lets it answer again. */
    fail(command, text) {
      if (text === null) failures.delete(command);
      else failures.set(command, text);
    },
    answer(command, value) {
      answers[command] = value;
    },
    answers,
    listening: (event) => listeners.get(event)?.size ?? 0,
    /** Answers a held command: with `error`, as the shell refusing. */
    release(command, value, error) {
      const h = held.get(command);
      if (!h) return false;
      held.delete(command);
      holding.delete(command);
      if (error !== undefined) h.reject(error);
      else h.resolve(value);
      return true;
    },
    isHeld: (command) => held.has(command),
  };
}
