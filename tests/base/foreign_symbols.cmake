# cmake -DNM=nm -DARCHIVE=lib.a -DDEFINES=PREFIX [-DEXPECT=yaml_,pcre2_] -P foreign_symbols.cmake
# Fails when ARCHIVE references a symbol of libyaml, PCRE2, OpenSSL or
# libcurl, or, with EXPECT, unless it references one starting with each
# prefix of EXPECT. Also fails when it defines no symbol starting with
# DEFINES, so a wrong or empty archive cannot pass.
foreach(var NM ARCHIVE DEFINES)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# The symbol table of ARCHIVE as nm lists it with option.
function(list_symbols option out)
  execute_process(COMMAND "${NM}" ${option} "${ARCHIVE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${option} ${ARCHIVE} failed: ${errors}")
  endif()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

list_symbols(--defined-only defined)
if(NOT defined MATCHES " [TW] ${DEFINES}")
  message(FATAL_ERROR "${ARCHIVE} defines no symbol starting with ${DEFINES}")
endif()

list_symbols(--undefined-only undefined)
# All four are C libraries: their symbols are not mangled.
set(foreign "yaml_|pcre2_|SSL_|TLS_|OPENSSL_|OSSL_|EVP_|X509|PEM_|BIO_|ERR_|RAND_|CRYPTO_|SHA[0-9]|curl_")
string(REGEX MATCHALL " U (${foreign})[A-Za-z0-9_]*" hits "${undefined}")
list(TRANSFORM hits REPLACE "^ U " "")
list(REMOVE_DUPLICATES hits)

if(DEFINED EXPECT)
  string(REPLACE "," ";" EXPECT "${EXPECT}")
  foreach(prefix IN LISTS EXPECT)
    set(found ${hits})
    list(FILTER found INCLUDE REGEX "^${prefix}")
    if(NOT found)
      message(FATAL_ERROR "${ARCHIVE}: no reference starting with ${prefix} found")
    endif()
  endforeach()
  message(STATUS "${ARCHIVE}: references ${EXPECT} as expected")
  return()
endif()
if(hits)
  list(JOIN hits "\n  " listed)
  message(FATAL_ERROR "${ARCHIVE} references foreign symbols:\n  ${listed}")
endif()
message(STATUS "${ARCHIVE}: no libyaml, PCRE2, OpenSSL or libcurl symbols")
