# Corrects the LV2 data the framework's wrapper writes (run after its helper,
# on the bundle's dsp.ttl):  cmake -DTTL=<bundle>/dsp.ttl -P FixLv2Ttl.cmake
#
# - A choice parameter's range, default and the values that travel in
#   patch:Set messages are plain (0 .. n-1), but the wrapper writes its scale
#   points normalised (k / (n-1)): a host's generic control then labels the
#   default wrongly and cannot reach the last choice. Point k becomes k.
# - The author's address is written as <user@host>, a relative IRI that
#   resolves to a file beside the bundle; it becomes <mailto:user@host>.
# Running it twice changes nothing.
cmake_minimum_required(VERSION 3.22)
file(READ "${TTL}" ttl)
set(out "")
set(rest "${ttl}")
while(1)
    string(FIND "${rest}" "\n\n" cut)
    if(cut EQUAL -1)
        string(APPEND out "${rest}")
        break()
    endif()
    math(EXPR next "${cut} + 2")
    string(SUBSTRING "${rest}" 0 ${next} block)
    string(SUBSTRING "${rest}" ${next} -1 rest)
    if(block MATCHES "a lv2:Parameter ;" AND block MATCHES "lv2:enumeration"
       AND block MATCHES "lv2:minimum 0 ;" AND block MATCHES "lv2:maximum ([0-9]+)[\t ]*;")
        set(max ${CMAKE_MATCH_1})
        string(REGEX MATCHALL "rdf:value " points "${block}")
        list(LENGTH points count)
        math(EXPR expected "${max} + 1")
        if(count EQUAL expected)
            set(fixed "")
            set(tail "${block}")
            foreach(k RANGE ${max})
                string(FIND "${tail}" "rdf:value " at)
                math(EXPR at "${at} + 10")
                string(SUBSTRING "${tail}" 0 ${at} head)
                string(SUBSTRING "${tail}" ${at} -1 tail)
                string(FIND "${tail}" " ;" end)
                string(SUBSTRING "${tail}" ${end} -1 tail)
                string(APPEND fixed "${head}${k}")
            endforeach()
            set(block "${fixed}${tail}")
        endif()
    endif()
    string(APPEND out "${block}")
endwhile()
string(REGEX REPLACE "foaf:mbox <([^:>]+@[^>]+)>" "foaf:mbox <mailto:\\1>" out "${out}")
if(NOT out STREQUAL ttl)
    file(WRITE "${TTL}" "${out}")
endif()
