# Writes OUTPUT as one script defining quorlanWorkerMain(), whose body is the
# files of PARTS ("|" between them) in order. The page starts the worker from a Blob holding
# that function's source and a call to it, so no script is fetched by URL
# (which a page opened from a file may not do).
string(REPLACE "|" ";" PARTS "${PARTS}")
file(WRITE ${OUTPUT}.part "// Generated: the Web Worker of the Quorlan page.\nfunction quorlanWorkerMain() {\n")
foreach(part ${PARTS})
  file(READ ${part} text)
  file(APPEND ${OUTPUT}.part "${text}\n")
endforeach()
file(APPEND ${OUTPUT}.part "}\n")
file(RENAME ${OUTPUT}.part ${OUTPUT})
