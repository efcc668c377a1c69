# tavix_sw_version(<target> <COMPONENT> PROGRAM|LIBRARY)
# Attaches the build version record to a program or a shared library.
function(tavix_sw_version target component kind)
endfunction()
