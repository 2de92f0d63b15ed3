# Cloud client identity and service addresses, fixed at build time.
#
# Every value is a cache variable so a deployment (or the test build, which
# points them at the local cloud simulator) can set them with -D. The defaults
# are placeholders of the right form; the service origins live under the
# reserved .invalid domain, so a build that keeps them can never reach a real
# service by accident. Each value is checked here, at configure time.

set(CLOUD_LOGIN_BASE "https://login.cloud.invalid" CACHE STRING "HTTPS origin of the account login service")
set(CLOUD_TICKET_BASE "https://ticket.cloud.invalid" CACHE STRING "HTTPS origin of the ticket service")
set(CLOUD_DISPATCHER_BASE "https://dispatcher.cloud.invalid" CACHE STRING "HTTPS origin of the dispatcher service")
set(CLOUD_VIDEO_BASE "https://video.cloud.invalid" CACHE STRING "HTTPS origin of the video cloud API")
set(CLOUD_PRODUCT_KEY "0123abcd-4ef" CACHE STRING "Video cloud product key (8 lowercase hex, '-', 3 lowercase hex)")
set(CLOUD_APP_ID "placeholderAppId0000" CACHE STRING "Application id of the ticket and dispatcher requests (20 ASCII characters)")
set(CLOUD_APP_KEY "placeholderApplicationKey0000" CACHE STRING "Application key of the dispatcher request (29 ASCII characters)")
set(CLOUD_DISPATCHER_CLIENT_ID "1000000000" CACHE STRING "Client id of the dispatcher request (10 digits)")
set(CLOUD_SIGNING_SECRET "placeholderSigningSecret000" CACHE STRING "Secret that starts every signed video cloud request (27 ASCII characters)")

# Placeholders written into a new config.json.
string(REPEAT "0123456789abcdef" 38 _default_token)
set(DEFAULT_CONFIG_MOBILE "13800000000" CACHE STRING "Placeholder mobile number of the default config.json (11 digits)")
set(DEFAULT_CONFIG_TOKEN "${_default_token}" CACHE STRING "Placeholder online token of the default config.json (608 lowercase hex)")

function(_cloud_check name regex what)
  if(NOT "${${name}}" MATCHES "${regex}")
    message(FATAL_ERROR "${name}='${${name}}' is not ${what}")
  endif()
endfunction()

function(_cloud_check_ascii name length)
  string(LENGTH "${${name}}" _len)
  if(NOT _len EQUAL ${length} OR NOT "${${name}}" MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${name} must be ${length} printable ASCII characters (has ${_len})")
  endif()
endfunction()

foreach(_origin CLOUD_LOGIN_BASE CLOUD_TICKET_BASE CLOUD_DISPATCHER_BASE CLOUD_VIDEO_BASE)
  _cloud_check(${_origin} "^https://[A-Za-z0-9.-]+(:[0-9]+)?$" "an HTTPS origin without a trailing slash")
endforeach()
_cloud_check(CLOUD_PRODUCT_KEY "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f]$"
             "8 lowercase hex digits, '-', 3 lowercase hex digits")
_cloud_check_ascii(CLOUD_APP_ID 20)
_cloud_check_ascii(CLOUD_APP_KEY 29)
_cloud_check(CLOUD_DISPATCHER_CLIENT_ID "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$" "10 decimal digits")
_cloud_check_ascii(CLOUD_SIGNING_SECRET 27)
_cloud_check(DEFAULT_CONFIG_MOBILE "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$" "11 decimal digits")
string(LENGTH "${DEFAULT_CONFIG_TOKEN}" _token_len)
if(NOT _token_len EQUAL 608 OR NOT "${DEFAULT_CONFIG_TOKEN}" MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "DEFAULT_CONFIG_TOKEN must be 608 lowercase hex digits")
endif()

# C++ string literal bodies for the generated header.
foreach(_name CLOUD_LOGIN_BASE CLOUD_TICKET_BASE CLOUD_DISPATCHER_BASE CLOUD_VIDEO_BASE CLOUD_PRODUCT_KEY
              CLOUD_APP_ID CLOUD_APP_KEY CLOUD_DISPATCHER_CLIENT_ID CLOUD_SIGNING_SECRET
              DEFAULT_CONFIG_MOBILE DEFAULT_CONFIG_TOKEN)
  string(REPLACE "\\" "\\\\" _escaped "${${_name}}")
  string(REPLACE "\"" "\\\"" _escaped "${_escaped}")
  set(${_name}_LITERAL "${_escaped}")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/cloud_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/cloud_settings.h @ONLY)
