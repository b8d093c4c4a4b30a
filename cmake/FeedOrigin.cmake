# The feed origin is compared textually with what the browser engine reports, and the
# engine lower-cases hosts first, so only a lower-case ASCII host can ever match.
set(_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
if(PELMORA_FEED_ORIGIN MATCHES "^https://${_label}(\\.${_label})*$")
  # a production origin
elseif(NOT PELMORA_PACKAGED AND PELMORA_FEED_ORIGIN MATCHES "^http://127\\.0\\.0\\.1:([1-9][0-9]*)$")
  # Only development builds may point at a loopback feed. Port 80 would vanish from the
  # engine's text of the address, so it could never match.
  if(CMAKE_MATCH_1 GREATER 65535 OR CMAKE_MATCH_1 EQUAL 80)
    message(FATAL_ERROR "PELMORA_FEED_ORIGIN: the loopback port must be 1-65535 and not 80")
  endif()
else()
  message(FATAL_ERROR "PELMORA_FEED_ORIGIN must be https:// followed by a lower-case ASCII host and "
                      "nothing else (a development build may use http://127.0.0.1:PORT); got '${PELMORA_FEED_ORIGIN}'")
endif()
