# The resources of targetsweep.exe: a version resource and the application manifest,
# both written from src/main/targetsweep.rc.in and src/main/targetsweep.manifest.in with
# the project's version. Included from cmake/windows.cmake for the real Windows builds.
#
# With MSVC and clang-cl the linker embeds the manifest (CMake passes a .manifest source
# to it) and adds no UAC part of its own, since the manifest has one; with the GNU-style
# toolchains the resource script carries it.

enable_language(RC)

function(targetsweep_embed_resources target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(manifest ${out}/targetsweep.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/src/main/targetsweep.manifest.in ${manifest} @ONLY)
  if(MSVC)
    set(TARGETSWEEP_RC_MANIFEST "")
    target_sources(${target} PRIVATE ${manifest})
    target_link_options(${target} PRIVATE /MANIFESTUAC:NO)
  else()
    # 1 is the manifest of a program's own process; 24 is RT_MANIFEST.
    set(TARGETSWEEP_RC_MANIFEST "1 24 \"${manifest}\"")
  endif()
  set(script ${out}/targetsweep.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/main/targetsweep.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS ${manifest})
endfunction()
