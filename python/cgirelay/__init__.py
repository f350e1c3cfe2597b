"""Script servers for the cgirelay CGI gateway, in Python with the standard
library only.

cgirelay.server  the wire frame, the request document as a Request, replies
                 and a threaded server (python3 -m cgirelay.server)
cgirelay.wsgi    runs a WSGI application behind the gateway
                 (python3 -m cgirelay.wsgi module:app)
"""

__version__ = "1.0"
