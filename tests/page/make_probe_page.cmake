# cmake -DPAGE=<built page> -DPROBE=<probe.js> -DOUT=<folder> -P make_probe_page.cmake
# The built page with the probe as the first script of each copy of the HTML shell; the page's own
# inline scripts stay byte for byte as built, so their hashes are the shipped ones.
file(REMOVE_RECURSE ${OUT})
file(COPY ${PAGE}/ DESTINATION ${OUT})
file(COPY ${PROBE} DESTINATION ${OUT})
foreach(doc index.html 200.html 404.html)
  file(READ ${OUT}/${doc} html)
  string(FIND "${html}" "<head>" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${doc} has no <head>")
  endif()
  string(REPLACE "<head>" "<head><script src=\"/probe.js\"></script>" html "${html}")
  file(WRITE ${OUT}/${doc} "${html}")
endforeach()
