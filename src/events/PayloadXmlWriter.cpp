/*
 * Builds one XML element in a tinyxml2 printer. The constructor opens the element, the chained
 * setters append attributes in call order, and finish closes it and returns the text, so it must
 * be the last call.
 */
#include "events/PayloadXmlWriter.h"

#include <tinyxml2.h>

#include "events/PayloadXml.h"

// With a null file the printer collects its output in memory, where finish reads it.
PayloadXmlWriter::PayloadXmlWriter(const char* elementName, std::int32_t eventId)
    : printer_(std::make_unique<tinyxml2::XMLPrinter>(nullptr, false))
{
    printer_->OpenElement(elementName, false);
    signedNumber("eventId", eventId);
}

// Defined here because unique_ptr needs the complete XMLPrinter type to delete it.
PayloadXmlWriter::~PayloadXmlWriter() = default;

PayloadXmlWriter& PayloadXmlWriter::text(const char* name, const wxString& value)
{
    printer_->PushAttribute(name, PayloadXml::toUtf8(value).c_str());
    return *this;
}

PayloadXmlWriter& PayloadXmlWriter::unsignedNumber(const char* name, std::uint32_t value)
{
    printer_->PushAttribute(name, static_cast<unsigned>(value));
    return *this;
}

PayloadXmlWriter& PayloadXmlWriter::signedNumber(const char* name, std::int32_t value)
{
    printer_->PushAttribute(name, static_cast<int>(value));
    return *this;
}

PayloadXmlWriter& PayloadXmlWriter::boolean(const char* name, bool value)
{
    printer_->PushAttribute(name, value);
    return *this;
}

wxString PayloadXmlWriter::finish()
{
    printer_->CloseElement(false);
    // CStrSize counts the terminating zero.
    const int size = printer_->CStrSize();
    // A size of 6 means 5 bytes of text; the test keeps a size of 0 from wrapping to a huge
    // length.
    return wxString::FromUTF8(printer_->CStr(), size > 0 ? static_cast<std::size_t>(size - 1) : 0);
}
