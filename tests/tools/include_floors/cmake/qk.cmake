set(QK_SUBSYSTEMS
  base data)
