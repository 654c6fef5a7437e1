# kelvo_pages_beside(<target>): the instrument pages (the top-level pages/ folder) copied to a
# `pages` folder beside the target's program in the build tree, where the server looks first, so
# that the build runs as installed. Copied afresh whenever a page changes.
function(kelvo_pages_beside target)
  file(GLOB_RECURSE kelvo_page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pages/*)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/pages.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_CURRENT_BINARY_DIR}/pages
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/pages
            ${CMAKE_CURRENT_BINARY_DIR}/pages
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${kelvo_page_files}
    COMMENT "The instrument pages beside ${target}"
    VERBATIM)
  add_custom_target(${target}_pages ALL DEPENDS ${stamp})
  add_dependencies(${target} ${target}_pages)
endfunction()
