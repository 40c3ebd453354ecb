// The default window icon, made at build time from the character file.
#pragma once

namespace morvo::config {

/// 32 x 32 pixels, RGBA, rows top down: the dog of the frame idle_a facing
/// right on full transparency.
extern const unsigned char window_icon[4096];

}  // namespace morvo::config
