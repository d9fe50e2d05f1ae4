# Build helpers shared by src/, tests/ and bench/.

# Subsystem folders below src/, lowest first. A folder's static library links every folder
# before it, so dependencies always run one way (upward calls happen only from the
# start-up code, which is linked into the shared library alone).
set(QK_SUBSYSTEMS
  base data audio/formats image/core mp4/box shared/internet
  audio/dsp audio/loops formats/riff
  image/filters image/composite image/yuv image/codecs mp4/meta
  engine/mixer engine/transport engine/devices shared/filemng shared/graph shared/qktrans
  ui/toolkit ui/controls ui/editors ui/explorer)

function(qk_target_name out dir)
  string(REPLACE "/" "_" n "${dir}")
  set(${out} "qk_${n}" PARENT_SCOPE)
endfunction()

# Hidden visibility for everything of ours; exported names are marked explicitly.
function(qk_hidden target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/qkresources.cmake)
