#include "httprequesthandler.h"
#include "httprequest.h"
#include "httpresponse.h"

HttpRequestHandler::HttpRequestHandler(QObject *parent) : QObject(parent)
{}

HttpRequestHandler::~HttpRequestHandler() = default;

bool HttpRequestHandler::admit(const HttpRequest &)
{
    return true;
}

void HttpRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    qCritical("HttpRequestHandler: you need to override the service() function");
    qDebug("HttpRequestHandler: request=%s %s %s", request.method().constData(), request.path().constData(),
           request.version().constData());
    response.setStatus(501, "not implemented");
    response.write("501 not implemented", true);
}
