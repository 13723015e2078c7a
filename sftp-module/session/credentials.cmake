# Credentials of a connection: the stored secret and its keychain item, host-key trust and the
# OpenSSH private-key reader.
add_library(veldrin_credentials
    ${CMAKE_CURRENT_LIST_DIR}/AccountKey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SFTPSecret.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Keychain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostKeyCheck.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostKeyProbe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PrivateKeyContainer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SshConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KnownHosts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HostTrust.cpp)
target_include_directories(veldrin_credentials PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veldrin_credentials
    PUBLIC veldrin_keychain_store veldrin_errors PkgConfig::LIBSSH
    PRIVATE OpenSSL::Crypto nlohmann_json::nlohmann_json)
