// quarnel-assetgen <page folder> <output folder> [brotli quality]: the build
// step that compiles the built web user interface into quarnel-desk.
// quarnel-assetgen --icon <icon file> <output source>: the default window
// icon, the icon file's 32 x 32 image.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assetgen/asset_gen.h"
#include "common/file_read.h"

int main(int argc, char** argv) {
  using namespace quarnel::assetgen;
  if (argc == 4 && std::string_view(argv[1]) == "--icon") {
    auto ico = quarnel::common::read_file_bytes<std::string>(argv[2], 16u << 20);
    if (!ico) {
      std::fprintf(stderr, "quarnel-assetgen: %s\n", ico.error().full_text().c_str());
      return 1;
    }
    auto rgba = ico_image_rgba(*ico, 32);
    if (!rgba) {
      std::fprintf(stderr, "quarnel-assetgen: %s: %s\n", argv[2], rgba.error().full_text().c_str());
      return 1;
    }
    if (auto w = write_icon_source(*rgba, 32, argv[3]); !w) {
      std::fprintf(stderr, "quarnel-assetgen: %s\n", w.error().full_text().c_str());
      return 1;
    }
    return 0;
  }
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: quarnel-assetgen <page folder> <output folder> [brotli quality]\n");
    return 2;
  }
  int quality = kDefaultBrotliQuality;
  if (argc == 4) {
    quality = std::atoi(argv[3]);
    if (quality < 0 || quality > 11) {
      std::fprintf(stderr, "quarnel-assetgen: brotli quality is 0 to 11\n");
      return 2;
    }
  }
  auto files = read_dist(argv[1]);
  if (!files) {
    std::fprintf(stderr, "quarnel-assetgen: %s\n", files.error().full_text().c_str());
    return 1;
  }
  std::uint64_t total = 0;
  for (const auto& f : *files) total += f.bytes.size();
  auto assets = generate_assets(std::move(*files), quality);
  if (!assets) {
    std::fprintf(stderr, "quarnel-assetgen: %s\n", assets.error().full_text().c_str());
    return 1;
  }
  std::uint64_t packed = 0;
  for (const auto& r : assets->rows) packed += r.stream.size();
  if (auto w = write_sources(*assets, argv[2]); !w) {
    std::fprintf(stderr, "quarnel-assetgen: %s\n", w.error().full_text().c_str());
    return 1;
  }
  std::printf("quarnel-assetgen: %zu files, %llu bytes, %llu compressed, %zu script hashes\n", assets->rows.size(),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(packed),
              assets->global_hashes.size());
  return 0;
}
