# Run at installation (from install(CODE), see tolvane_install_desktop_entry): writes one
# desktop entry whose Exec and TryExec name the program by its absolute path under the prefix
# the installation was given. GIO ignores an entry whose program is not on PATH, and a prefix
# such as ~/.local often is not.
# Given: tolvane_entry_template (the .desktop.in file), tolvane_entry_program (its name in bin).
set(program "${CMAKE_INSTALL_PREFIX}/bin/${tolvane_entry_program}")
# A line break cannot stand in a value, and GIO looks for a program whose path holds a
# percent sign under the doubled sign the entry must write.
if(program MATCHES "[\n\r%]")
  message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break "
                      "or a percent sign: ${program}")
endif()
# Exec is split into arguments: a path with anything but plain characters is quoted, with
# the quote's own specials escaped.
set(exec "${program}")
if(exec MATCHES "[^A-Za-z0-9_./+,@:=-]")
  foreach(special "\\" "\"" "`" "$")
    string(REPLACE "${special}" "\\${special}" exec "${exec}")
  endforeach()
  set(exec "\"${exec}\"")
endif()
# Both are string values, whose backslashes are escaped once more.
string(REPLACE "\\" "\\\\" TOLVANE_EXEC "${exec}")
string(REPLACE "\\" "\\\\" TOLVANE_TRY_EXEC "${program}")
get_filename_component(name "${tolvane_entry_template}" NAME_WLE)
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${name}")
message(STATUS "Installing: ${entry}")
configure_file("${tolvane_entry_template}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
