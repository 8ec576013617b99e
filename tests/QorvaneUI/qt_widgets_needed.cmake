# cmake -DREADELF=readelf -DDIR=dir -DLIBRARY_FREE=a,b -DLIBRARY_USING=c -P qt_widgets_needed.cmake
# DIR holds one probe program per library, named after it: a main alone linked
# with that library without --as-needed, so every shared library on its link
# line is recorded. Fails when the probe of a library of LIBRARY_FREE needs
# Qt Widgets, or when the probe of LIBRARY_USING (a window library) does not,
# so a check that cannot see anything does not pass unnoticed.
foreach(var READELF DIR LIBRARY_FREE LIBRARY_USING)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Whether the probe of library needs libQt6Widgets.
function(needs_widgets library out)
  set(program "${DIR}/${library}")
  if(NOT EXISTS "${program}")
    message(FATAL_ERROR "no probe program ${program}")
  endif()
  execute_process(COMMAND "${READELF}" --dynamic "${program}"
    RESULT_VARIABLE status OUTPUT_VARIABLE section ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} --dynamic ${program} failed: ${errors}")
  endif()
  if(NOT section MATCHES "\\(NEEDED\\)")
    message(FATAL_ERROR "${program} needs no library at all")
  endif()
  if(section MATCHES "\\(NEEDED\\)[^\n]*libQt6Widgets\\.so")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

needs_widgets(${LIBRARY_USING} seen)
if(NOT seen)
  message(FATAL_ERROR "${LIBRARY_USING} links Qt Widgets, but its probe does not show it")
endif()

string(REPLACE "," ";" LIBRARY_FREE "${LIBRARY_FREE}")
set(found "")
foreach(library IN LISTS LIBRARY_FREE)
  needs_widgets(${library} widgets)
  if(widgets)
    list(APPEND found ${library})
  endif()
endforeach()
if(found)
  list(JOIN found ", " listed)
  message(FATAL_ERROR "these UI model libraries link Qt Widgets: ${listed}")
endif()
message(STATUS "no UI model library links Qt Widgets")
