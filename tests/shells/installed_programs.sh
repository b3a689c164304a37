# The programs that "cmake --install" puts in the prefix's bin folder, as the array `programs`;
# sourced by the install tests after they set `desktop` (with desktop programs: ON or OFF).
programs=(fraymark tolvane-lyrrow)
if [ "$desktop" = ON ]; then
  programs+=(fraymark-windowed tolvane-mirelot tolvane-pellucar tolvane-lyrrow-windowed)
fi
