#!/usr/bin/env bash
# No include runs upward or sideways between the folders of src/: each folder
# may include only itself and the layers below it (as CMakeLists.txt links
# them). A static library link does not catch a header-only use; this does.
set -euo pipefail
cd "$1/src"
grep -H '^#include "[^/"]*/' */*.cpp */*.hpp | awk '
  BEGIN {
    allowed["core"] = " core "
    allowed["pack"] = " core pack "
    allowed["scanner"] = " core pack scanner "
    allowed["policy"] = " core pack policy "
    allowed["evidence"] = " core pack evidence "
    allowed["upload"] = " core pack scanner upload "
    allowed["cli"] = " core pack scanner policy evidence upload cli "
  }
  {
    split($0, at, "/"); layer = at[1]
    target = $0; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
    if (index(allowed[layer], " " target " ") == 0) { print "src/" $0 ": " layer " includes " target; bad = 1 }
  }
  END { if (bad) exit 1; print "layering holds" }'
