-- SPDX-License-Identifier: MIT
-- Real pictures of Debian's artwork and the Tango icons, in layouts for the
-- finder: every depth, widths that are not powers of two, grey and colour.

local P = {}

local BASE = "/usr/share/desktop-base/"
local ICONS = "/usr/share/icons/Tango/32x32/"
local THEMES = { "emerald", "futureprototype", "homeworld", "joy", "lines", "moonlight", "softwaves", "spacefun" }
-- Widths whose rows hold whole bytes at 1, 2 and 4 bpp.
local WIDTHS = { 600, 520, 432, 616, 504, 552, 488, 584 }
local ICON_NAMES = { "apps/accessories-calculator", "apps/internet-web-browser", "apps/gnome-terminal",
                     "apps/help-browser", "places/folder", "places/user-home", "devices/printer",
                     "devices/computer", "status/weather-few-clouds", "mimetypes/x-office-spreadsheet" }

-- Depths of each theme's wallpaper: two-level (1 bpp) only where the
-- picture has light parts as well as dark ones.
local THEME_DEPTHS = { emerald = { 8, 24 }, futureprototype = { 32, 4 }, homeworld = { 2, 24 }, joy = { 1, 32 },
                       lines = { 1, 4 }, moonlight = { 8, 2 }, softwaves = { 1, 24 }, spacefun = { 2, 32 } }

-- The wallpapers at every depth, the logos (their shape is all in the
-- alpha channel) at 32 bpp and the icons at the depths their 32-pixel rows
-- allow.
function P.benchmark()
  local items = {}
  for t, theme in ipairs(THEMES) do
    for d, bpp in ipairs(THEME_DEPTHS[theme]) do
      items[#items + 1] = { png = BASE .. theme .. "-theme/grub/grub-4x3.png", bpp = bpp,
                            width = WIDTHS[t] - 8 * (d - 1), gap = 500 + 97 * t }
    end
  end
  local logos = { "logo-text-version-128", "logo-text-version-256", "logo-128", "logo-256", "logo-text-version-64" }
  for l, logo in ipairs(logos) do
    items[#items + 1] = { png = BASE .. "debian-logos/" .. logo .. ".png", bpp = 32, gap = 300 + 50 * l }
  end
  for i, icon in ipairs(ICON_NAMES) do
    for _, bpp in ipairs({ 4, 8, 24, 32 }) do
      items[#items + 1] = { png = ICONS .. icon .. ".png", bpp = bpp, gap = 200 + 31 * i }
    end
  end
  items[#items + 1] = { png = BASE .. "joy-theme/grub/grub-16x9.png", bpp = 24, width = 1910, gap = 4000 }
  return items
end

return P
