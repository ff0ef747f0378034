# ornix_desktop_exec(<program> <desktop-var> <service-var>)
# The program as the Exec line of a desktop entry and of a D-Bus service file
# name it: as it is when it holds only plain characters, otherwise in double
# quotes with ", `, $ and \ escaped; the desktop entry also escapes the
# backslashes of its string value. Neither a line break nor % (which starts a
# field code; GIO refuses an entry whose program path holds the escaped %%) can
# be named.
function(ornix_desktop_exec program desktop_var service_var)
  if(program MATCHES "[\n\r%]")
    message(FATAL_ERROR "a desktop entry cannot name a program whose path holds a line break or %: ${program}")
  endif()
  set(quoted "${program}")
  if(NOT program MATCHES "^[A-Za-z0-9/._+,:@=-]+$")
    string(REPLACE "\\" "\\\\" quoted "${quoted}")
    foreach(char "\"" "`" "$")
      string(REPLACE "${char}" "\\${char}" quoted "${quoted}")
    endforeach()
    set(quoted "\"${quoted}\"")
  endif()
  set(${service_var} "${quoted}" PARENT_SCOPE)
  string(REPLACE "\\" "\\\\" desktop "${quoted}")
  set(${desktop_var} "${desktop}" PARENT_SCOPE)
endfunction()
