# An installer program built with the build settings as they stand where this is called: the
# release build, and the builds of the tests and the benchmarks, which set their own in a block.
# Beside it, in the same folder, the services module it loads (platform/services_module.h), under
# the one file name the platform looks for.
set(INSTALLER_SERVICES_MODULE install-tavrino-services.so)

function(installer_executable target)
    configure_file(${PROJECT_SOURCE_DIR}/app/build_settings.h.in
        ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.h @ONLY)
    add_executable(${target} ${PROJECT_SOURCE_DIR}/app/main.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
    target_link_libraries(${target} PRIVATE installer_core installer_platform_linux)
    installer_warnings(${target})

    add_library(${target}-services MODULE ${PROJECT_SOURCE_DIR}/platform/services_module.cpp)
    target_link_libraries(${target}-services PRIVATE installer_platform_services)
    # Only the factories are exported; the libraries inside stay the module's own.
    set_target_properties(${target}-services PROPERTIES OUTPUT_NAME ${INSTALLER_SERVICES_MODULE} PREFIX "" SUFFIX ""
        CXX_VISIBILITY_PRESET hidden)
    target_link_options(${target}-services PRIVATE -Wl,--exclude-libs,ALL)
    installer_warnings(${target}-services)
    add_dependencies(${target} ${target}-services)
endfunction()
