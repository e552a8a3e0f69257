-- SPDX-License-Identifier: MIT
-- The layout finder's analysis, one name for its parts: the reader of a
-- dump's bytes, lag profiles, the depth, the ranking of layouts and the
-- search for segments.

local reader = require "rawscan_reader"
local profiles = require "rawscan_profile"
local ranking = require "rawscan_rank"
local segments = require "rawscan_segments"

return {
  native = require "rawscan_native",
  reader = reader.new,
  -- The profile of the bytes [first, last) (options: see rawscan_profile.lua).
  region_profile = profiles.region,
  -- The layouts of a profile, best first.
  rank = ranking.rank,
  -- The layouts of the bytes [first, last) in full, best first.
  layouts = require("rawscan_layouts").of_region,
  -- Calls found(segment) for each stretch of row structure in [first, last).
  segments = segments.find,
}
