# The licence as the app shows it (its own rendering of LICENSE.txt): the company named in
# section 1, and section 2 in the installer's wording. UTF-8 with a byte-order mark and CR LF,
# as NSIS's licence page reads it.
#   cmake -DIN=LICENSE.txt -DOUT=licence.txt -DCOMPANY=.. -DADDRESS=.. -DKVK=.. -DIN_FORMATION=..
#         -DSUPPORT=.. -P licence_page.cmake
file(READ "${IN}" text)
string(STRIP "${ADDRESS}" address)
string(STRIP "${KVK}" kvk)
set(who "${COMPANY}")
if(address)
  string(APPEND who ", ${address}")
endif()
if(kvk AND NOT IN_FORMATION)
  string(APPEND who ", Chamber of Commerce (KvK) ${kvk}")
endif()
set(who_line "1. Who we are. This licence is given by ${who}. Questions about it go to ${SUPPORT}.")
string(REPLACE "\r\n" "\n" text "${text}")
string(REGEX REPLACE "(^|\n)1\\. Who we are\\.[^\n]*" "\\1${who_line}" text "${text}")
# Only in the line of section 2, as the app does.
string(REGEX MATCH "(^|\n)2\\. Agreeing to this licence\\.[^\n]*" agree "${text}")
if(agree)
  set(changed "${agree}")
  string(REPLACE "You accept this licence when you unpack or run the app."
                 "The Nimbrel installer asks you to accept this licence before it installs the app." changed "${changed}")
  string(REPLACE "If you do not accept it, delete the app's files."
                 "If you do not accept it, cancel the installation." changed "${changed}")
  string(REPLACE "${agree}" "${changed}" text "${text}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 bom)
file(WRITE "${OUT}" "${bom}${text}")
