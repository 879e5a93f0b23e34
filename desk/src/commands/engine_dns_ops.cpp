#include "commands/engine_dns_ops.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/log.h"
#include "dns/blocklist_source.h"
#include "dns/domain_set.h"

namespace quarnel::commands {
namespace {

// Runs one engine task to its end on a context of this thread.
template <typename T>
T run_to_end(dns::Task<T> task) {
  boost::asio::io_context context;
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(boost::asio::make_strand(context), std::move(task), [&](std::exception_ptr e, T value) {
    fault = e;
    if (!e) out = std::move(value);
  });
  context.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace

EngineCategoryStats to_engine_category_stats(const std::vector<dns::CategoryStat>& stats) {
  EngineCategoryStats out;
  out.reserve(stats.size());
  for (const auto& s : stats) out.push_back({s.id, s.domain_count, s.last_refresh_ms, s.enabled});
  return out;
}

std::uint32_t remote_blocklist_entry_count(const dns::BlocklistResolver& resolver) {
  const std::size_t count = dns::blocklist_entry_count(*resolver.remote_list);
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

BlocklistRefreshOutcome refresh_remote_blocklist(dns::BlocklistResolver& resolver,
                                                 const std::vector<std::string>& sources) {
  BlocklistRefreshOutcome outcome;
  if (!resolver.client) {
    common::log(common::LogLevel::Warn, dns::kBlocklistLogTarget,
                "Blocklist refresh_all skipped: no HTTP client (init failed earlier)");
  } else {
    std::vector<std::optional<std::string>> texts(sources.size());
    {
      std::vector<std::jthread> downloads;
      downloads.reserve(sources.size());
      for (std::size_t i = 0; i < sources.size(); ++i) {
        downloads.emplace_back([&, i] {
          try {
            texts[i] = run_to_end(dns::download_blocklist_source(sources[i], resolver.client));
          } catch (const std::exception& e) {
            common::log(common::LogLevel::Warn, dns::kBlocklistLogTarget, "Blocklist feed {}: {}", sources[i],
                        e.what());
          }
        });
      }
    }  // every download has ended here
    // Each download is released once appended, and the first one's buffer
    // becomes the union's, so the texts (up to 64 MiB a source) are not all
    // held twice over while the union is built.
    std::string joined;
    for (auto& text : texts) {
      if (!text) continue;
      if (joined.empty()) {
        joined = std::move(*text);
      } else {
        joined += *text;
      }
      text.reset();
      joined += '\n';
    }
    if (!joined.empty()) {
      if (auto installed = dns::apply_blocklist_download(resolver, joined, kFeedUnionLabel); !installed) {
        outcome.install_error = installed.error().full_text();
      }
    }
  }
  outcome.entry_count = remote_blocklist_entry_count(resolver);
  return outcome;
}

EngineCategoryStats refresh_engine_category_lists(const std::shared_ptr<dns::BlocklistResolver>& resolver,
                                                  const std::vector<state::PersistedCategoryToggle>& switches,
                                                  std::uint64_t now_ms) {
  if (!resolver->client) {
    // Nothing can be fetched, yet the switches still take effect.
    common::log(common::LogLevel::Warn, dns::kBlocklistLogTarget,
                "Category refresh skipped: no HTTP client (init failed earlier)");
    for (const auto& s : switches) dns::rebuild_category_blocklist(*resolver, s.id, s.enabled);
    return to_engine_category_stats(dns::snapshot_category_stats(*resolver));
  }
  std::vector<dns::AppCategory> categories;
  categories.reserve(switches.size());
  for (const auto& s : switches) categories.push_back({s.id, s.enabled, dns::catalogue_sources(s.id)});
  return to_engine_category_stats(run_to_end(dns::refresh_category_lists(resolver, std::move(categories), now_ms)));
}

}  // namespace quarnel::commands
