-- SPDX-License-Identifier: MIT
-- The finder's evaluation set: real pictures of many kinds from Debian
-- packages, each group taken by a rule anyone can re-run (the files of a
-- folder in name order, evenly spaced), and every picture put in one of two
-- halves by a hash of its path: the finder is tuned on "tune" and reported
-- on "report".

local E = {}

-- The packages the set is drawn from, installed by the benchmark itself.
E.PACKAGES = { "mate-backgrounds", "gimp-help-en", "freeciv-data", "tecnoballz-data", "lincity-ng-data",
               "neverball-data", "mate-icon-theme", "gnome-icon-theme", "tuxpaint-data", "console-setup-linux",
               "inkscape-tutorials", "desktop-base", "crawl-tiles-data", "frozen-bubble-data", "pingus-data",
               "xplanet-images", "greybird-gtk-theme", "octave-doc", "unpaper", "g3data" }

local U = "/usr/share/"
-- { kind, folder, file name pattern (find -name), how many }.
E.GROUPS = {
  { "photo", U .. "backgrounds/mate/nature", "*.jpg", 8 },
  { "photo", U .. "backgrounds/mate/abstract", "*.jpg", 1 },
  { "photo", U .. "inkscape/tutorials", "*.jpg", 1 },
  { "screenshot", U .. "gimp/2.0/help/en/images/dialogs", "*.png", 14 },
  { "screenshot", U .. "games/neverball", "*.jpg", 6 },
  { "screenshot", U .. "doc/tuxpaint-data/html/images", "*.png", 4 },
  { "sprite", U .. "games/tecnoballz/hires", "*.png", 7 },
  { "sprite", U .. "games/lincity-ng/images/tiles", "*.png", 10 },
  { "sprite", U .. "games/freeciv/amplio2", "*units*.png", 2 },
  { "tile or backdrop", U .. "games/freeciv/amplio2", "*.png", 8 },
  { "tile or backdrop", U .. "games/tecnoballz/textures", "*.png", 5 },
  { "tile or backdrop", U .. "backgrounds/mate/abstract", "*.png", 3 },
  { "icon 16", U .. "icons/mate/16x16", "*.png", 4 },
  { "icon 22", U .. "icons/mate/22x22", "*.png", 3 },
  { "icon 24", U .. "icons/gnome/24x24", "*.png", 3 },
  { "icon 32", U .. "icons/mate/32x32", "*.png", 3 },
  { "icon 48", U .. "icons/gnome/48x48", "*.png", 3 },
  { "icon 256", U .. "icons/mate/256x256", "*.png", 3 },
  { "icon 256", U .. "icons/gnome/256x256", "*.png", 2 },
  { "line art", U .. "tuxpaint/starters", "*.png", 6 },
  { "line art", U .. "gimp/2.0/help/en/images/glossary", "*.png", 5 },
  { "line art", U .. "games/freeciv/flags", "*-large.png", 4 },
  { "font", U .. "consolefonts", "*.psf.gz", 8 },
  { "texture", U .. "games/neverball/textures", "*.png", 4 },
  { "texture", U .. "games/neverball/textures", "*.jpg", 4 },
  { "dark or flat", U .. "backgrounds/mate/desktop", "*Dark*.png", 2 },
  { "dark or flat", U .. "backgrounds/mate/desktop", "Stripes.png", 1 },
  { "dark or flat", U .. "games/freeciv/amplio2", "fog.png", 1 },
  { "dark or flat", U .. "games/lincity-ng/images/gui", "*.png", 3 },
  { "desktop-base", U .. "desktop-base", "grub-4x3.png", 3 },
  { "pixel art", U .. "crawl/dat/tiles", "title_*.png", 4 },
  { "sprite", U .. "crawl/dat/tiles", "[fgimpw]*.png", 4 },
  { "sprite", U .. "games/frozen-bubble/gfx", "*.png", 6 },
  { "sprite", U .. "games/frozen-bubble/gfx/balls", "*.png", 3 },
  { "sprite", U .. "games/pingus/data/images/groundpieces/ground/misc", "*.png", 3 },
  { "texture", U .. "games/pingus/data/images/textures", "*.jpg", 3 },
  { "map", U .. "xplanet/images", "*.jpg", 3 },
  { "UI theme", U .. "themes/Greybird/gtk-3.0/assets", "*.png", 5 },
  { "UI theme", U .. "themes/Greybird/xfwm4", "*.png", 3 },
  { "chart", U .. "doc/octave/octave.html", "*.png", 8 },
  { "scanned document", U .. "doc/unpaper/html/img", "*.png", 6 },
  { "scanned document", U .. "doc/g3data/examples", "*.png", 2 },
}

-- 32-bit FNV-1a of a text: the product by 16777619 = 2^24 + 403 taken in
-- two parts, each exact in a double.
function E.hash(text)
  local h = 2166136261
  for i = 1, #text do
    h = bit.bxor(h, text:byte(i)) % 4294967296
    h = (h * 403 + (h % 256) * 16777216) % 4294967296
  end
  return h
end

-- The half a path is in: bit 16 of its hash (the low bits of FNV-1a follow
-- the parity of the bytes too closely).
function E.half(path) return math.floor(E.hash(path) / 65536) % 2 == 0 and "tune" or "report" end

-- A word the shell takes as it is, whatever a package named its file.
function E.quote(word)
  return "'" .. tostring(word):gsub("'", "'\\''") .. "'"
end

-- A command of a template whose %s are words, each quoted for the shell.
function E.command(template, ...)
  local words = { ... }
  for i, w in ipairs(words) do words[i] = E.quote(w) end
  return string.format(template, unpack(words))
end

-- A shell command's standard output, whole and as its lines.
function E.sh(command)
  local pipe = assert(io.popen(command))
  local out = pipe:read("*a")
  pipe:close()
  return out
end

function E.lines(command)
  local out = {}
  for line in E.sh(command):gmatch("[^\n]+") do out[#out + 1] = line end
  return out
end

-- The files of a folder matching a name pattern (find -name), in name order.
function E.files_of(folder, pattern)
  return E.lines(E.command("find %s -name %s -type f 2>/dev/null | LC_ALL=C sort", folder, pattern))
end

-- The n of a list evenly spaced in its order: the rule of every group.
function E.evenly(list, n)
  local out = {}
  n = math.min(n, #list)
  for i = 0, n - 1 do out[#out + 1] = list[math.floor(i * #list / n) + 1] end
  return out
end

-- Every picture of the set: { path, kind, half }, each path once.
function E.pictures()
  local list, seen = {}, {}
  for _, g in ipairs(E.GROUPS) do
    for _, path in ipairs(E.evenly(E.files_of(g[2], g[3]), g[4])) do
      if not seen[path] then
        seen[path] = true
        list[#list + 1] = { path = path, kind = g[1], half = E.half(path) }
      end
    end
  end
  return list
end

return E
