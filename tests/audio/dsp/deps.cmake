# The reference values of the filter and FFT tests come from scipy and numpy (scripts/bootstrap
# installs python3-scipy and python3-numpy).
target_compile_definitions(${exe} PRIVATE QK_DSP_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/dsp_reference.py")
