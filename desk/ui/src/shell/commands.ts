// Names of the shell commands the frame calls. The diagnostics command is
// `get_rust_diagnostics`: that is the name the shell's dispatcher registers.

export const CMD = {
  getStatus: "get_status",
  getEngineStats: "get_engine_stats",
  getRules: "get_rules",
  getRuleHits: "get_rule_hits",
  getStartupWarnings: "get_startup_warnings",
  getGeoTable: "get_geo_table",
  getGeoInfo: "get_geo_info",
  getWindivertStatus: "get_windivert_status",
  relaunchElevated: "relaunch_elevated",
  setAppZoom: "set_app_zoom",
  getDetectionRules: "get_detection_rules",
  getIntelStats: "get_intel_stats",
  getIocFeeds: "get_ioc_feeds",
  getAppDiagnostics: "get_rust_diagnostics",
} as const;
