-- wrk script for the read load: GET of the URL given on the command line, every answer 200.
expected_status = 200
dofile(os.getenv("LOAD_DIR") .. "/report.lua")
