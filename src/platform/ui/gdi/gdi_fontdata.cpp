// The bundled faces (fonts-dejavu-core 2.37; licence in fonts/LICENSE-DejaVu.txt), embedded as
// read-only data. CMake checks each file's SHA-256 before the build and passes their folder.
#ifndef QK_FONT_DIR
#error "QK_FONT_DIR must name the folder of the bundled faces"
#endif

#define QK_EMBED(name, file)                                  \
  asm(".section .rodata\n"                                    \
      ".balign 16\n"                                          \
      ".global " #name "\n"                                   \
      ".hidden " #name "\n"                                   \
      #name ":\n"                                             \
      ".incbin \"" QK_FONT_DIR "/" file "\"\n"                \
      ".global " #name "_end\n"                               \
      ".hidden " #name "_end\n"                               \
      #name "_end:\n"                                         \
      ".byte 0\n"                                             \
      ".previous\n")

QK_EMBED(qk_font_sans, "DejaVuSans.ttf");
QK_EMBED(qk_font_sans_bold, "DejaVuSans-Bold.ttf");
QK_EMBED(qk_font_mono, "DejaVuSansMono.ttf");
QK_EMBED(qk_font_mono_bold, "DejaVuSansMono-Bold.ttf");
