# Run by CPack on the staged install, before the .deb is made: manual pages compressed, the
# licence as the package's copyright file, and a Debian changelog with this version's entries of
# CHANGELOG.md, compressed. gzip -n keeps no name or time, so the same sources give the same files.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

file(GLOB pages "${root}/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(RENAME "${doc}/LICENSE" "${doc}/copyright")

# This version's section of CHANGELOG.md: each "- " item becomes a "  * " item of the entry,
# wrapped at 79 columns.
function(append_item text)
  string(REGEX REPLACE " +" ";" words "${text}")
  set(line "  *")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(length GREATER 79 AND NOT line MATCHES "^ *\\*?$")
      string(APPEND entry "\n${line}")
      set(line "   ")
    endif()
    string(APPEND line " ${word}")
  endforeach()
  string(APPEND entry "\n${line}")
  set(entry "${entry}" PARENT_SCOPE)
endfunction()

# A semicolon would split CMake's lists: it stands as a placeholder until the entry is written.
file(READ "${CPACK_SHARECAP_CHANGELOG}" text)
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(entry "")
set(item "")
set(inside FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    set(inside FALSE)
    if(line MATCHES "^## ${CPACK_PACKAGE_VERSION}( |$)")
      set(inside TRUE)
    endif()
  elseif(inside AND line MATCHES "^- (.*)")
    if(NOT item STREQUAL "")
      append_item("${item}")
    endif()
    set(item "${CMAKE_MATCH_1}")
  elseif(inside AND line MATCHES "^  +(.*)" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT item STREQUAL "")
  append_item("${item}")
endif()
if(entry STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md has no entries for ${CPACK_PACKAGE_VERSION}")
endif()
string(REPLACE "<semicolon>" ";" entry "${entry}")
# The date honours SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n${entry}\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
