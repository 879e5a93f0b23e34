// How each section of "config.toml" is read: the field tables of the typed
// reading scheme for the section records, their enumerations, and `Config`.
//
// The tables list the keys in declaration order, which is also the order of a
// section's positional (array) form; a key left out keeps the record's
// member default. Record names are those that messages print after
// "struct " ("McpConfig" for McpSection, "SiemConfig" for SiemSection).
// Found by argument-dependent lookup from the scheme's default codec.
#pragma once

#include "common/typed_read.h"
#include "config/engine_config.h"

namespace quarnel::config {

const common::RecordSpec<ObservabilityConfig>& record_spec(common::Tag<ObservabilityConfig>);
const common::RecordSpec<TransportLayerConfig>& record_spec(common::Tag<TransportLayerConfig>);
const common::RecordSpec<ExplainConfig>& record_spec(common::Tag<ExplainConfig>);
const common::RecordSpec<McpSection>& record_spec(common::Tag<McpSection>);

const common::EnumSpec<DnsProfile>& enum_spec(common::Tag<DnsProfile>);
const common::RecordSpec<DnsConfig>& record_spec(common::Tag<DnsConfig>);
const common::RecordSpec<VpnConfig>& record_spec(common::Tag<VpnConfig>);

const common::RecordSpec<EngineConfig>& record_spec(common::Tag<EngineConfig>);
const common::RecordSpec<PumpSettings>& record_spec(common::Tag<PumpSettings>);
const common::RecordSpec<InterceptionConfig>& record_spec(common::Tag<InterceptionConfig>);
const common::RecordSpec<MonitorConfig>& record_spec(common::Tag<MonitorConfig>);

const common::EnumSpec<SiemFormat>& enum_spec(common::Tag<SiemFormat>);
const common::EnumSpec<MinVerdict>& enum_spec(common::Tag<MinVerdict>);
const common::RecordSpec<SiemSection>& record_spec(common::Tag<SiemSection>);
const common::RecordSpec<FleetConfig>& record_spec(common::Tag<FleetConfig>);
const common::RecordSpec<AutomateConfig>& record_spec(common::Tag<AutomateConfig>);

const common::RecordSpec<KeyRotationConfig>& record_spec(common::Tag<KeyRotationConfig>);
const common::RecordSpec<CustomFeedConfig>& record_spec(common::Tag<CustomFeedConfig>);
const common::RecordSpec<ThreatIntelConfig>& record_spec(common::Tag<ThreatIntelConfig>);

const common::RecordSpec<Config>& record_spec(common::Tag<Config>);

}  // namespace quarnel::config
